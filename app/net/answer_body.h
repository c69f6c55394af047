// An answer's body as the HTTP layer hands it on: unpacked when the server
// sent it compressed ("Content-Encoding" gzip, x-gzip or deflate), never past
// a cap, and read as UTF-8 (malformed bytes replaced).
//
//   AnswerBody b = readAnswerBody(bytes, reply->rawHeader("Content-Encoding"));
//   if (b.failure) ...;            // broken or past the cap: no answer
//   else use(b.text);
//
// Pure and thread-safe: the engines run it on the background worker for a
// compressed or long body.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillon {

// The one cap on an answer, on every road: the bytes as they arrive (both
// engines, the web view's page) and what a compressed body unpacks to. A
// subscription of 20,000 nodes is about 3 MB; a few kilobytes that unpack
// past this are a compressed bomb, and a body that goes on past it is no
// answer either.
inline constexpr qsizetype kMaxUnpackedBytes = 8 * 1024 * 1024;

struct AnswerBody {
  QString text;
  bool malformed = false;           // the bytes were not valid UTF-8
  std::optional<QString> failure;   // for the log: the body could not be had
  bool tooLarge = false;            // the failure is the cap
};

// For the log: an answer that went past the cap as it came.
QString answerPastCapText(qsizetype cap = kMaxUnpackedBytes);

// `encoding` is the value of "Content-Encoding"; an unknown one (or none)
// leaves the bytes as they came.
AnswerBody readAnswerBody(const QByteArray &bytes, const QByteArray &encoding, qsizetype cap = kMaxUnpackedBytes);

// Whether reading this body may take longer than a turn of the event loop
// should: compressed, or long.
bool answerBodyIsHeavy(qsizetype size, const QByteArray &encoding);

}  // namespace quillon
