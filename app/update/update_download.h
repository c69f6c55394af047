// The brand configuration's download section of the in-app update,
// `UpdateDownload`: the type is declared in brand_config.h, whose
// configuration holds one; its operations (reading it from JSON, the pinned
// URLs) are defined in update_download.cpp, with the update that uses them.
#pragma once

#include "brand_config.h"
