#include "home_fixture.h"

#include <gtest/gtest.h>
