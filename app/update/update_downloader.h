// Fetches the update's disk image resumably from the fastest of several HTTPS
// sites and answers a file whose size and SHA-256 match what the server
// announced in its ETag.
//
//   UpdateDownloader downloader(log, std::make_shared<IoDownloadTransport>(20s), kClientUserAgent());
//   VerifiedPackage package = co_await downloader.download(token, dir, u"macos-1.4.2.dmg"_s, progress,
//                                                          panelUrls, siteUrls, u"1.4.2"_s);
//
// Files in the download folder D for the file name N: D/N (the verified
// package), N.etag (its quoted ETag), N.part and N.part.etag (a download in
// progress and the ETag it belongs to). They outlive the process: a part
// resumes with a range request after a restart, and a finished package is
// reused while its server still announces the same ETag.
#pragma once

#include "update/in_app_update.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace quillon {

// What a server announces in its ETag: "<first 32 hex digits of the SHA-256>-<size in hex>".
struct ExpectedFile {
  QString sha256Prefix;  // 32 lower-case hex digits
  qint64 size = 0;       // > 0

  // The quoted form, "\"<prefix>-<size hex>\"".
  QByteArray etag() const;
  // Trims; accepts exactly "\"" 32 hex "-" 1..15 hex "\"" with a size above 0.
  static std::optional<ExpectedFile> parse(const std::optional<QString> &text);
  static std::optional<ExpectedFile> parse(const QString &text) { return parse(std::optional<QString>(text)); }

  bool operator==(const ExpectedFile &) const = default;
};
size_t qHash(const ExpectedFile &file, size_t seed = 0);

enum class UpdateDownloadFailure { notFound, network, diskFull, corrupt, cancelled };
QString updateDownloadFailureName(UpdateDownloadFailure kind);

class UpdateDownloadException : public std::exception {
 public:
  UpdateDownloadException(UpdateDownloadFailure kind, QString detail);
  UpdateDownloadFailure kind() const { return kind_; }
  const QString &detail() const { return detail_; }
  // "UpdateDownloadException(<kind>, <detail>)".
  QString text() const;
  const char *what() const noexcept override { return what_.constData(); }

 private:
  UpdateDownloadFailure kind_;
  QString detail_;
  QByteArray what_;
};

// ---- Transport

// A failed request or body of a transport. typeName is a short stable class
// name for the log: "SocketException", "TlsException", "TimeoutException",
// "HttpException".
class DownloadTransportError : public std::runtime_error {
 public:
  DownloadTransportError(QString typeName, const QString &description);
  const QString &typeName() const { return typeName_; }

 private:
  QString typeName_;
};

// Where a response's body goes. After any number of chunks exactly one of
// onEnd and onError is called; nothing more after abort().
struct DownloadBodySink {
  std::function<void(const char *data, qint64 size)> onChunk;
  std::function<void()> onEnd;
  std::function<void(const QString &errorTypeName)> onError;
};

class DownloadResponse {
 public:
  virtual ~DownloadResponse() = default;
  virtual int status() const = 0;
  // A response header by name (any letter case), or nothing.
  virtual std::optional<QString> header(QStringView name) const = 0;
  // Starts the body. Events may come inside this call or on later turns.
  virtual void listen(DownloadBodySink sink) = 0;
  // Stops the body and closes the connection; only the first call acts.
  virtual void abort() = 0;
};

using DownloadHeaders = QList<std::pair<QByteArray, QByteArray>>;

class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // One GET: the given headers, "Range: bytes=<rangeStart>-" when rangeStart
  // is above 0, and If-Range when given. Answers once the status line and
  // headers are in; throws DownloadTransportError.
  virtual QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, DownloadHeaders headers,
                                                             std::optional<QByteArray> ifRange, qint64 rangeStart) = 0;
};

// ---- Downloader

class UpdateDownloader {
 public:
  using LogHook = std::function<void(const QString &line)>;
  using Progress = std::function<void(qint64 received, qint64 total)>;

  struct Settings {
    int triesPerSite = 3;
    Millis pause{2000};           // between two attempts on one site
    Millis idleLimit{30000};      // longest silence of a body
    Millis probeRaceLimit{10000};  // longest wait for the site race
    // A larger announced size is refused: a bad mirror must not fill the
    // disk with a part file that survives restarts.
    qint64 maxPackageBytes = qint64(4) << 30;
  };

  UpdateDownloader(LogHook log, std::shared_ptr<DownloadTransport> transport, QString userAgent);
  UpdateDownloader(LogHook log, std::shared_ptr<DownloadTransport> transport, QString userAgent, Settings settings);
  ~UpdateDownloader();
  UpdateDownloader(const UpdateDownloader &) = delete;
  UpdateDownloader &operator=(const UpdateDownloader &) = delete;

  // Downloads N into D from the panel URLs (tried first, in order) and the
  // site URLs (raced), verifies it and answers D/N; throws
  // UpdateDownloadException. The downloader may be destroyed meanwhile.
  QCoro::Task<VerifiedPackage> download(std::shared_ptr<DownloadCancelToken> cancel, QString directory,
                                        QString fileName, Progress progress, QStringList panelUrls,
                                        QStringList siteUrls, QString version);

  // Bytes written into part files by this downloader; only grows.
  qint64 byteCounter() const;

  // Scheme, host, a port other than the default and the path: never user
  // information, query or fragment.
  static QString redact(const QUrl &url);
  static QString redact(const QString &url) { return redact(QUrl(url)); }

  // Lower-case hex SHA-256 of a file when its size is `size` and the digest
  // begins with `prefix`; nothing otherwise or on a file-system error. Reads
  // in slices and lets the event loop run between them.
  static QCoro::Task<std::optional<QString>> verifyFile(QString path, ExpectedFile expected);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon
