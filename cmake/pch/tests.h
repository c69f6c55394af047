// The test frameworks, added to a kind's header for the programs that use it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
