// Masking of diagnostic text: every log line and the diagnostics report pass
// through scrubDiagnostics before they are stored or shown anywhere. The log
// below the screens declares it (diag_log.h); it is defined here.
#pragma once

#include "diag_log.h"

#include <QString>
#include <QStringView>

namespace quillon {

// "***" for at most 4 characters; else the first two and last two characters
// with "***" between them.
QString _mask(QStringView value);

}  // namespace quillon
