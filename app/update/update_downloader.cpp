/*
 * Fetches one package from several sites into a part file that survives failed attempts, and
 * releases it under its final name only after its size and SHA-256 prefix match the ETag the site
 * announced. Control runs from download, which repeats whole passes, through fetchToPart and
 * trySite, which walk the sites and tries, to fetchOnce, which sends the request, and drain, which
 * writes the body. accept then verifies and renames, or blames the sites that supplied bytes.
 * Failures travel as exceptions whose kind decides whether to try on; cancellation and a full disk
 * end everything at once. Each file has an ETag file beside it that says which package its bytes
 * belong to.
 */
#include "update/update_downloader.h"

#include "update/update_fs.h"
#include "update/update_test_hooks.h"

#include <QFile>
#include <QHashFunctions>
#include <QRegularExpression>

#include <openssl/evp.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

namespace quillon {

// ---------------------------------------------------------------- records

QByteArray ExpectedFile::etag() const {
  // The tag is the digest prefix and the size in hexadecimal, in quotes. A size of 1048576 gives
  // an ending of -100000, which parse() reads back.
  return '"' + sha256Prefix.toLatin1() + '-' + QByteArray::number(size, 16) + '"';
}

std::optional<ExpectedFile> ExpectedFile::parse(const std::optional<QString> &text) {
  // The pattern admits only the strong, quoted form, so a tag with a W/ prefix is refused. Fifteen
  // hex digits are 60 bits, which fit into the signed 64-bit size without overflow.
  static const QRegularExpression pattern(QStringLiteral("^\"([0-9a-fA-F]{32})-([0-9a-fA-F]{1,15})\"$"));
  const QString value = text.value_or(QString()).trimmed();
  const QRegularExpressionMatch m = pattern.match(value);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 size = m.captured(2).toLongLong(&ok, 16);
  if (!ok || size <= 0) return std::nullopt;
  // The prefix is lowercased because verifyFile compares it with a lowercase digest, and because
  // equality of two records decides about resuming and cache hits.
  return ExpectedFile{m.captured(1).toLower(), size};
}

size_t qHash(const ExpectedFile &file, size_t seed) { return qHashMulti(seed, file.sha256Prefix, file.size); }

QString updateDownloadFailureName(UpdateDownloadFailure kind) {
  switch (kind) {
    case UpdateDownloadFailure::notFound: return QStringLiteral("notFound");
    case UpdateDownloadFailure::network: return QStringLiteral("network");
    case UpdateDownloadFailure::diskFull: return QStringLiteral("diskFull");
    case UpdateDownloadFailure::corrupt: return QStringLiteral("corrupt");
    case UpdateDownloadFailure::cancelled: return QStringLiteral("cancelled");
  }
  return QStringLiteral("network");
}

// what_ is made by text(), which reads kind_ and detail_, so both must be initialised before it.
// Member order in the class decides that, not the order written here.
UpdateDownloadException::UpdateDownloadException(UpdateDownloadFailure kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(text().toUtf8()) {}

QString UpdateDownloadException::text() const {
  return QStringLiteral("UpdateDownloadException(") + updateDownloadFailureName(kind_) + QStringLiteral(", ") +
         detail_ + u')';
}

DownloadTransportError::DownloadTransportError(QString typeName, const QString &description)
    : std::runtime_error(description.toStdString()), typeName_(std::move(typeName)) {}

// ---------------------------------------------------------------- helpers

namespace {

using Failure = UpdateDownloadFailure;

[[noreturn]] void raise(Failure kind, const QString &detail) { throw UpdateDownloadException(kind, detail); }

// Classifies a file-system error: a full disk or quota ends the download,
// anything else is a network-class failure of this step.
[[noreturn]] void raiseFs(const updatefs::FsError &error, const QString &step) {
  // The detail carries the step and the numeric error code, not the path.
  raise(updatefs::isDiskFullCode(error.code()) ? Failure::diskFull : Failure::network,
        step + QStringLiteral(": ") + QString::number(error.code()));
}

QString shortTypeName(const std::exception &error) {
  // Transport errors bring their own type name. For others the C++ name is demangled and cut after
  // the last "::", so std::bad_alloc is noted as "bad_alloc"; the exception's message is not used.
  if (const auto *t = dynamic_cast<const DownloadTransportError *>(&error)) return t->typeName();
  const char *mangled = typeid(error).name();
  int status = 0;
  char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  QString name = QString::fromLatin1(status == 0 && demangled != nullptr ? demangled : mangled);
  // The demangler allocates its result with malloc, so it is released with free, after name has
  // taken its copy. Freeing null after a failed demangling does nothing.
  std::free(demangled);
  const qsizetype colons = name.lastIndexOf(QStringLiteral("::"));
  return colons >= 0 ? name.mid(colons + 2) : name;
}

int defaultPort(const QString &scheme) {
  if (scheme == u"https") return 443;
  if (scheme == u"http") return 80;
  return -1;
}

// Lets the event loop run once before going on.
QCoro::Task<> yieldOnce() {
  Promise<> promise;
  Future<> next = promise.future();
  detail::postToEventLoop([promise] { promise.setValue(); });
  co_await next;
}

QString hex(const unsigned char *bytes, unsigned size) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), size).toHex());
}

// An unreadable ETag file counts as absent.
std::optional<ExpectedFile> readEtag(const QString &path) {
  const std::optional<QByteArray> bytes = updatefs::readSmallFile(path);
  if (!bytes) return std::nullopt;
  return ExpectedFile::parse(QString::fromUtf8(*bytes));
}

const std::exception_ptr &cancelledError() {
  // One shared exception object serves all cancellations, so listeners can settle a promise with
  // it and checkCancelled can throw it without building a new one.
  static const std::exception_ptr error =
      std::make_exception_ptr(UpdateDownloadException(Failure::cancelled, QString()));
  return error;
}

}  // namespace

// Makes a URL fit for the log: scheme, host, a port that is not the default, and path. User info,
// query and fragment are left out, because tokens may sit there.
QString UpdateDownloader::redact(const QUrl &url) {
  if (!url.isValid() || url.scheme().isEmpty()) return QStringLiteral("(invalid url)");
  QString host = url.host(QUrl::FullyEncoded);
  // QUrl returns an IPv6 host without its brackets; they are put back so that a following port can
  // be told from the address.
  if (host.contains(u':')) host = u'[' + host + u']';
  QString out = url.scheme() + QStringLiteral("://") + host;
  const int port = url.port();
  if (port != -1 && port != defaultPort(url.scheme())) out += u':' + QString::number(port);
  return out + url.path(QUrl::FullyEncoded);
}

// Answers the full digest when the file has the expected size and its SHA-256 begins with the
// expected prefix, and nothing in every other case, whether the file is absent, unreadable or
// different. Callers therefore treat a read error like a damaged file.
QCoro::Task<std::optional<QString>> UpdateDownloader::verifyFile(QString path, ExpectedFile expected) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The size is checked on the open descriptor, so the test and the hashing see the same file. A
  // wrong size is found here without reading the content.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expected.size) co_return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) co_return std::nullopt;
  constexpr qint64 kSlice = 1 << 20;
  // The reads block the event loop's thread, so control is given back after every 16 MiB: a 20 MiB
  // file yields once and then reads its last 4 MiB.
  constexpr qint64 kBetweenYields = qint64(16) << 20;
  std::unique_ptr<char[]> buffer(new char[kSlice]);
  qint64 total = 0;
  qint64 sinceYield = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kSlice);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) co_return std::nullopt;
    total += n;
    sinceYield += n;
    if (sinceYield >= kBetweenYields) {
      sinceYield = 0;
      co_await yieldOnce();
    }
  }
  // The file may have changed in length since fstat, so the bytes actually hashed are counted and
  // compared as well.
  if (total != expected.size) co_return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) co_return std::nullopt;
  const QString full = hex(digest, length);
  if (!full.startsWith(expected.sha256Prefix)) co_return std::nullopt;
  co_return full;
}

// ---------------------------------------------------------------- the downloader

struct UpdateDownloader::Impl : std::enable_shared_from_this<UpdateDownloader::Impl> {
  LogHook log;
  std::shared_ptr<DownloadTransport> transport;
  QString userAgent;
  Settings settings;

  // Bytes written to the part over the life of this object. It grows only, so trySite can compare
  // two readings to learn whether an attempt brought anything.
  qint64 byteCounter = 0;
  // Set when an attempt threw away stored data. The next attempt then starts from different ground
  // and is worth making even if no byte arrived.
  bool partReset = false;
  // When verification fails, one bad byte cannot be traced to its sender, so accept blames all the
  // sites listed here. This list, like the two members above, serves one download at a time.
  QStringList partSources;  // in the order the sites added bytes

  struct Run {
    std::shared_ptr<DownloadCancelToken> token;
    QString directory;
    QString name;
    QString finalPath, etagPath, partPath, partEtagPath;
    Progress progress;
    QString version;
  };

  enum class SiteEnd { succeeded, notFound, failed };
  // Keeps the two meanings of an empty file apart: with succeeded it is a verified cache hit, with
  // the other ends there is simply nothing to hand over.
  struct SiteOutcome {
    SiteEnd end = SiteEnd::failed;
    std::optional<ExpectedFile> file;  // succeeded: nothing means a cache hit
  };

  void say(const QString &line) const {
    if (log) log(line);
  }

  void report(const Run &run, qint64 received, qint64 total) const {
    if (run.progress) run.progress(received, total);
  }

  void checkCancelled(const Run &run) const {
    if (run.token->isCancelled()) std::rethrow_exception(cancelledError());
  }

  // The size comes from the server or from a stored ETag file, so it is held against the limit
  // before any body is read or resumed.
  bool withinCap(const ExpectedFile &file) const { return file.size <= settings.maxPackageBytes; }

  // ---- download

  static QCoro::Task<VerifiedPackage> download(std::shared_ptr<Impl> self, Run run, QStringList panelUrls,
                                               QStringList siteUrls) {
    // The task holds self and run by value in its frame, so the state outlives an UpdateDownloader
    // destroyed meanwhile, and the helpers awaited below can take run by reference.
    if (panelUrls.isEmpty() && siteUrls.isEmpty()) raise(Failure::notFound, QStringLiteral("no urls"));
    try {
      updatefs::makePath(run.directory);
    } catch (const updatefs::FsError &e) {
      raiseFs(e, QStringLiteral("mkdir"));
    }
    self->partSources.clear();
    QStringList blamed;

    // Bounds the loop. A failed check usually blames at least one URL, but a part left whole by an
    // earlier run has no recorded source and blames none, so spare passes are added: three URLs
    // allow five.
    const qsizetype passes = panelUrls.size() + siteUrls.size() + 2;
    for (qsizetype pass = 0; pass < passes; ++pass) {
      QStringList panel, sites;
      for (const QString &url : panelUrls)
        if (!blamed.contains(url)) panel.append(url);
      for (const QString &url : siteUrls)
        if (!blamed.contains(url)) sites.append(url);
      if (panel.isEmpty() && sites.isEmpty()) break;
      std::optional<ExpectedFile> fetched;
      try {
        fetched = co_await self->fetchToPart(run, panel, sites, QStringList());
      } catch (const UpdateDownloadException &e) {
        // With nobody blamed yet this is the plain failure of all sites and goes to the caller.
        // Otherwise the blamed sites still have their second chance below, so the passes merely
        // end.
        if (blamed.isEmpty() || e.kind() == Failure::cancelled || e.kind() == Failure::diskFull) throw;
        break;
      }
      if (auto package = co_await self->accept(run, fetched, blamed)) co_return std::move(*package);
    }

    // Sites that delivered bad bytes get one more chance each, alone and from zero.
    for (const QString &url : QStringList(blamed)) {
      // Removing the part first makes the site deliver everything itself, so bytes from another
      // sender cannot spoil its second chance.
      self->dropPart(run);
      self->partSources.clear();
      std::optional<ExpectedFile> fetched;
      const QStringList alone(url);
      try {
        fetched = co_await self->fetchToPart(run, QStringList(), QStringList(), alone);
      } catch (const UpdateDownloadException &e) {
        if (e.kind() == Failure::cancelled || e.kind() == Failure::diskFull) throw;
        continue;
      }
      if (auto package = co_await self->accept(run, fetched, blamed)) co_return std::move(*package);
    }
    raise(Failure::corrupt, QStringLiteral("size/sha256 mismatch"));
  }

  // Deletes the part and its ETag; failures here surface on the next write.
  void dropPart(const Run &run) {
    // The two removals are guarded separately so that a failure of the first does not keep the
    // second from being tried.
    try {
      updatefs::removeFile(run.partPath);
    } catch (const updatefs::FsError &) {
    }
    try {
      updatefs::removeFile(run.partEtagPath);
    } catch (const updatefs::FsError &) {
    }
  }

  VerifiedPackage packageOf(const Run &run) const { return VerifiedPackage{run.finalPath, run.version}; }

  QCoro::Task<std::optional<VerifiedPackage>> accept(const Run &run, std::optional<ExpectedFile> fetched,
                                                     QStringList &blamed) {
    // No record means that fetchOnce already hashed the final file as a cache hit, so it is not
    // read a second time.
    if (!fetched) co_return packageOf(run);
    const ExpectedFile expected = *fetched;
    const std::optional<QString> digest = co_await verifyFile(run.partPath, expected);
    if (!digest) {
      QStringList shown;
      for (const QString &url : partSources) shown.append(redact(url));
      say(QStringLiteral("downloaded file failed verification (from ") + shown.join(QStringLiteral(" + ")) +
          QStringLiteral("); deleting"));
      dropPart(run);
      for (const QString &url : partSources)
        if (!blamed.contains(url)) blamed.append(url);
      // The part is gone, so its senders are forgotten too; otherwise the next failure would blame
      // them for bytes they did not send.
      partSources.clear();
      co_return std::nullopt;
    }
    try {
      // The ETag is written after the rename. If the run stops in between, the new file stands
      // beside a missing or older ETag, isCacheHit does not match it to this package, and the file
      // is fetched again instead of being taken on trust.
      updatefs::removeFile(run.finalPath);
      updatefs::renameFile(run.partPath, run.finalPath);
      updatefs::writeFileAtomic(run.etagPath, expected.etag());
      updatefs::removeFile(run.partEtagPath);
    } catch (const updatefs::FsError &e) {
      raiseFs(e, QStringLiteral("rename"));
    }
    say(QStringLiteral("downloaded ") + run.name + QStringLiteral(" (") + QString::number(expected.size) +
        QStringLiteral(" bytes, sha256 ok)"));
    co_return packageOf(run);
  }

  // ---- one pass over the sites

  QCoro::Task<std::optional<ExpectedFile>> fetchToPart(const Run &run, QStringList panel, QStringList sites,
                                                       QStringList extra) {
    // Collects one line per failed attempt across the sites; joined, they become both the log line
    // and the detail of the final exception.
    QStringList entries;
    int notFound = 0;
    int tried = 0;
    // This lambda is a coroutine that reaches its captures through the closure, so its task must
    // be awaited while trySome and this frame exist, as both loops do.
    auto trySome = [&](const QString &url, bool panelSite) -> QCoro::Task<std::optional<SiteOutcome>> {
      ++tried;
      SiteOutcome outcome = co_await trySite(run, url, panelSite, entries);
      if (outcome.end == SiteEnd::succeeded) co_return outcome;
      if (outcome.end == SiteEnd::notFound) ++notFound;
      co_return std::nullopt;
    };
    // Panel sites are tried in the given order before the race, so the probes are sent only when
    // no panel site delivered.
    for (const QString &url : panel) {
      say(QStringLiteral("download: panel site ") + redact(url));
      if (auto done = co_await trySome(url, true)) co_return std::move(done->file);
    }
    QStringList ordered = co_await raceOrder(run, sites);
    ordered.append(extra);
    for (const QString &url : ordered) {
      if (auto done = co_await trySome(url, false)) co_return std::move(done->file);
    }
    const QString joined = entries.join(QStringLiteral("; "));
    say(QStringLiteral("download failed: ") + joined);
    // The result is notFound only if all the sites tried said so. With three tried and two not
    // found, the third may merely be unreachable, so the kind is network.
    raise(notFound == tried ? Failure::notFound : Failure::network, joined);
  }

  QCoro::Task<SiteOutcome> trySite(const Run &run, QString url, bool panelSite, QStringList &entries) {
    const QString shown = redact(url);
    for (int attempt = 1; attempt <= settings.triesPerSite; ++attempt) {
      checkCancelled(run);
      const qint64 before = byteCounter;
      // Both readings are taken anew for each attempt, so the test after the catch blocks judges
      // this attempt alone.
      partReset = false;
      const QString prefix = shown + QStringLiteral(" #") + QString::number(attempt) + QStringLiteral(": ");
      try {
        std::optional<ExpectedFile> file = co_await fetchOnce(run, url);
        co_return SiteOutcome{SiteEnd::succeeded, file};
      } catch (const UpdateDownloadException &e) {
        // Neither another try nor another site can help with these two, so they leave the whole
        // chain. A notFound, by contrast, ends this site alone, without using up its tries.
        if (e.kind() == Failure::cancelled || e.kind() == Failure::diskFull) throw;
        entries.append(prefix + e.detail());
        if (e.kind() == Failure::notFound) co_return SiteOutcome{SiteEnd::notFound, std::nullopt};
      } catch (const updatefs::FsError &e) {
        // A write error from drain arrives here unclassified. A full disk ends the download; other
        // file errors are noted and count as a failed try.
        if (updatefs::isDiskFullCode(e.code()))
          raise(Failure::diskFull, QStringLiteral("write: ") + QString::number(e.code()));
        entries.append(prefix + QStringLiteral("file ") + QString::number(e.code()));
      } catch (const Cancelled &) {
        throw;
      } catch (const std::exception &e) {
        entries.append(prefix + shortTypeName(e));
      }
      // A panel site that gave nothing this time will give nothing again.
      if (panelSite && byteCounter == before && !partReset) break;
      // The pause lies between attempts only: three tries make two pauses, and the next site
      // follows without delay.
      if (attempt < settings.triesPerSite) co_await pauseOrCancel(run);
    }
    co_return SiteOutcome{SiteEnd::failed, std::nullopt};
  }

  QCoro::Task<> pauseOrCancel(const Run &run) {
    Promise<> promise;
    Future<> done = promise.future();
    Clock &clock = Clock::current();
    // The timer and the cancel listener settle the same promise, and the first one wins. Both end
    // the wait normally, so the token is asked afterwards which of them it was.
    const Clock::TimerId timer = clock.callAfter(settings.pause, nullptr, [promise] { promise.setValue(); });
    const auto listener = run.token->addListener([promise] { promise.setValue(); });
    co_await done;
    if (Clock::isAlive(&clock)) clock.cancel(timer);
    run.token->removeListener(listener);
    checkCancelled(run);
  }

  // ---- one attempt on one site

  void checkUrl(const QUrl &url, const QUrl &site) const {
    // Runs before every request, redirects included. On the first request the URL is the site
    // itself, so just the scheme test can fail there; later ones must also stay on the site's host
    // and port.
    const QString scheme = url.scheme();
    if (!updateSchemeAllowed(scheme)) raise(Failure::network, QStringLiteral("insecure url (") + scheme + u')');
    const QString host = url.host().toLower();
    // Missing ports are filled in first, so an explicit 443 equals an https URL without a port. A
    // redirect from https to http on the same host fails when neither names a port, as 443 differs
    // from 80.
    if (host != site.host().toLower() || url.port(defaultPort(scheme)) != site.port(defaultPort(site.scheme())))
      raise(Failure::network, QStringLiteral("redirect off-site (") + host + u')');
  }

  static bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  QCoro::Task<std::optional<ExpectedFile>> fetchOnce(const Run &run, QString siteUrl) {
    // What is already on disk.
    std::optional<ExpectedFile> partFile;
    if (updatefs::exists(run.partPath)) {
      // Without a readable ETag within the size limit nobody can tell which package the bytes
      // belong to, so the part is removed and the fetch starts at zero.
      partFile = readEtag(run.partEtagPath);
      if (partFile && !withinCap(*partFile)) partFile.reset();
      if (!partFile) updatefs::removeFile(run.partPath);
    }
    qint64 have = updatefs::fileSize(run.partPath).value_or(0);
    // More bytes than the package has cannot be a beginning of it. A part of exactly the full size
    // is kept; the request then asks from its end and is settled in the 416 branch.
    if (partFile && partFile->size < have) {
      updatefs::removeFile(run.partPath);
      have = 0;
    }

    const QUrl site(siteUrl);
    QUrl current = site;
    for (int request = 1; request <= 6; ++request) {
      checkUrl(current, site);
      std::optional<QByteArray> ifRange;
      // Sent as If-Range, the part's tag asks for the remaining bytes only if the package is still
      // the same one; otherwise the server answers 200 with the whole new file.
      if (have >= 1 && partFile) ifRange = partFile->etag();
      std::shared_ptr<DownloadResponse> response = co_await getOrCancel(run, current, have >= 1 ? have : 0, ifRange);
      const int status = response->status();

      if (isRedirect(status)) {
        const QString location = response->header(u"location").value_or(QString());
        response->abort();
        if (location.isEmpty()) raise(Failure::network, QStringLiteral("redirect without location"));
        // Six requests allow five redirects; a sixth redirect answer ends the attempt.
        if (request == 6) raise(Failure::network, QStringLiteral("too many redirects"));
        // A relative location is resolved against the URL just asked, not against the first one.
        // The next round checks the result before using it.
        current = current.resolved(QUrl(location));
        continue;
      }

      if (status == 200 || status == 206) {
        // The ETag is the source of both size and digest, so an answer without a usable one is
        // refused whatever its body holds.
        const std::optional<ExpectedFile> announced = ExpectedFile::parse(response->header(u"etag"));
        if (!announced) {
          const QString type = response->header(u"content-type").value_or(QString());
          response->abort();
          // An HTML page in place of the package counts as notFound, so trySite leaves the site at
          // once; other types count as network and may be tried again.
          raise(type.contains(u"text/html") ? Failure::notFound : Failure::network,
                QStringLiteral("no usable etag (") + QString::number(status) + QStringLiteral(", ") + type + u')');
        }
        const ExpectedFile &expected = *announced;
        if (!withinCap(expected)) {
          response->abort();
          raise(Failure::network, QStringLiteral("announced size too large (") + QString::number(expected.size) +
                                      QStringLiteral(" bytes)"));
        }
        // The headers are enough to recognise a package already on disk, so the body is called off
        // before the file is hashed.
        if (isCacheHit(run, expected)) {
          response->abort();
          if (!co_await verifyFile(run.finalPath, expected)) {
            updatefs::removeFile(run.finalPath);
            updatefs::removeFile(run.etagPath);
            // No byte was received, which would normally make trySite give up a panel site; the
            // flag earns it another attempt now that the damaged file is gone.
            partReset = true;
            raise(Failure::network, QStringLiteral("cached file damaged"));
          }
          report(run, expected.size, expected.size);
          co_return std::nullopt;
        }
        if (status == 200) {
          try {
            if (have > 0) updatefs::removeFile(run.partPath);
            // The ETag reaches the disk before the first body byte, so a part cut off at any point
            // can be identified and resumed later.
            updatefs::writeFileAtomic(run.partEtagPath, expected.etag());
          } catch (...) {
            response->abort();
            throw;
          }
          // A 200 brings the file from its first byte, so earlier senders no longer have a share
          // in it. A resumed part, below, adds to the list instead.
          partSources = QStringList{siteUrl};
          co_return co_await drain(run, response, expected, 0);
        }
        // A header "bytes 1000-4999/5000" gives start 1000 and total 5000. A total of "*" or a
        // missing header does not match and leaves both at -1.
        static const QRegularExpression rangePattern(QStringLiteral("bytes\\s+(\\d+)-\\d+/(\\d+)"));
        const QRegularExpressionMatch m = rangePattern.match(response->header(u"content-range").value_or(QString()));
        const qint64 start = m.hasMatch() ? m.captured(1).toLongLong() : -1;
        const qint64 total = m.hasMatch() ? m.captured(2).toLongLong() : -1;
        // Appending is right only if the range begins where the part ends and both belong to the
        // same package; with 1000 bytes on disk the start must be 1000. A mismatch in any of these
        // would splice two files together.
        if (m.hasMatch() && start == have && total == expected.size && partFile == expected) {
          if (!partSources.contains(siteUrl)) partSources.append(siteUrl);
          co_return co_await drain(run, response, expected, have);
        }
        response->abort();
        dropPart(run);
        partReset = true;
        raise(Failure::network, QStringLiteral("resume mismatch (") + QString::number(start) + u'/' +
                                    QString::number(total) + QStringLiteral(" vs ") + QString::number(have) + u')');
      }

      if (status == 404 || status == 410) {
        response->abort();
        raise(Failure::notFound, QStringLiteral("HTTP ") + QString::number(status));
      }

      if (status == 416) {
        const std::optional<ExpectedFile> announced = ExpectedFile::parse(response->header(u"etag"));
        response->abort();
        // Asked for the bytes after a part that is already whole.
        if (partFile && have >= partFile->size && (!announced || announced == partFile)) co_return partFile;
        // The part does not fit what the site offers, so asking for its rest would fail again. It
        // is dropped, and the flag has trySite start over.
        dropPart(run);
        partReset = true;
        raise(Failure::network, QStringLiteral("HTTP 416"));
      }

      response->abort();
      raise(Failure::network, QStringLiteral("HTTP ") + QString::number(status));
    }
    raise(Failure::network, QStringLiteral("too many redirects"));
  }

  static bool isCacheHit(const Run &run, const ExpectedFile &expected) {
    // A cheap test on size and stored tag alone. It does not prove the content, which is why
    // fetchOnce hashes the file afterwards.
    const std::optional<qint64> size = updatefs::fileSize(run.finalPath);
    if (!size) return false;
    const std::optional<ExpectedFile> stored = readEtag(run.etagPath);
    return stored == expected && *size == expected.size;
  }

  // ---- requests

  DownloadHeaders requestHeaders() const {
    // "identity" asks for the bytes without compression, because sizes, ranges and the digest all
    // refer to the plain file.
    return {{QByteArrayLiteral("User-Agent"), userAgent.toUtf8()},
            {QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*")},
            {QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity")},
            {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}};
  }

  // Hands the response to `promise`, or aborts it when the wait was called off.
  static QCoro::Task<> relay(std::shared_ptr<DownloadTransport> transport, QUrl url, DownloadHeaders headers,
                             std::optional<QByteArray> ifRange, qint64 rangeStart,
                             Promise<std::shared_ptr<DownloadResponse>> promise) {
    // The parameters are values because this task is spawned and can still be waiting for the
    // transport after getOrCancel has left through a cancellation.
    try {
      std::shared_ptr<DownloadResponse> response =
          co_await transport->get(std::move(url), std::move(headers), std::move(ifRange), rangeStart);
      if (!promise.setValue(response)) response->abort();
    } catch (...) {
      promise.setException(std::current_exception());
    }
  }

  QCoro::Task<std::shared_ptr<DownloadResponse>> getOrCancel(const Run &run, QUrl url, qint64 rangeStart,
                                                             std::optional<QByteArray> ifRange) {
    checkCancelled(run);
    Promise<std::shared_ptr<DownloadResponse>> promise;
    Future<std::shared_ptr<DownloadResponse>> answer = promise.future();
    std::shared_ptr<DownloadCancelToken> token = run.token;
    const auto listener = token->addListener([promise] { promise.setException(cancelledError()); });
    spawn(relay(transport, std::move(url), requestHeaders(), std::move(ifRange), rangeStart, promise));
    // Removes the listener on every way out, exceptions included. The local token copy is declared
    // earlier and so destroyed later, which keeps the raw pointer here valid.
    struct Unlisten {
      DownloadCancelToken *token;
      DownloadCancelToken::ListenerId id;
      ~Unlisten() { token->removeListener(id); }
    } unlisten{token.get(), listener};
    co_return co_await answer;
  }

  // ---- the body

  struct DrainState {
    // Keeps the counters alive while callbacks may still arrive. The response is held weakly,
    // since it holds the sink, whose handlers hold this state; a strong pointer would close a
    // circle.
    std::shared_ptr<Impl> owner;
    std::weak_ptr<DownloadResponse> response;
    std::shared_ptr<DownloadCancelToken> token;
    Progress progress;
    ExpectedFile expected;
    updatefs::WriteFile file;
    qint64 received = 0;
    // Starting at -1 makes it differ from any real count. On a resumed part with 262143 bytes or
    // more, the very first chunk therefore triggers a report.
    qint64 lastReported = -1;
    bool settled = false;
    Clock *clock = nullptr;
    Clock::TimerId idleTimer = 0;
    qint64 lastActivityMs = 0;
    Millis idleLimit{0};
    DownloadCancelToken::ListenerId cancelListener = 0;
    Promise<> outcome;

    void stopResponse() {
      if (auto r = response.lock()) r->abort();
    }

    void report() {
      if (progress) progress(received, expected.size);
      lastReported = received;
    }

    // Only the first ending counts.
    void finish(std::exception_ptr error) {
      if (settled) return;
      settled = true;
      // The clock is still null between the moment drain registers its cancel listener and the
      // moment it sets the clock, hence the test.
      if (clock != nullptr && Clock::isAlive(clock)) clock->cancel(idleTimer);
      token->removeListener(cancelListener);
      try {
        // An error on closing is passed over, since accept compares the file's size and digest
        // before using it and would find missing data.
        file.close();
      } catch (const updatefs::FsError &) {
      }
      // Resume the download on a turn of its own, never inside the transport's callback.
      Promise<> done = outcome;
      // The handler holds its own copies of the promise and the error, so it still works if this
      // state is gone by the time it runs.
      detail::postToEventLoop([done, error] {
        if (error) done.setException(error);
        else done.setValue();
      });
    }

    void fail(Failure kind, const QString &detail) {
      finish(std::make_exception_ptr(UpdateDownloadException(kind, detail)));
    }

    void write(const char *data, qint64 size) {
      if (size <= 0) return;
      // The counters move only after the write has returned; if it throws, they do not claim bytes
      // that were not taken.
      file.write(data, size);
      received += size;
      owner->byteCounter += size;
    }

    void onChunk(const char *data, qint64 size) {
      if (settled) return;
      lastActivityMs = clock->monotonicMs();
      // With 4800 of 5000 bytes received, 200 are missing, and of a chunk of 500 only the first
      // 200 are written before the download ends.
      const qint64 missing = expected.size - received;
      try {
        if (size > missing) {
          // A server that sends more than it announced: keep what was announced.
          write(data, missing);
          report();
          stopResponse();
          finish(nullptr);
          return;
        }
        write(data, size);
      } catch (const updatefs::FsError &) {
        stopResponse();
        finish(std::current_exception());
        return;
      }
      // Progress is reported about every 256 KiB instead of for each chunk, and once more at full
      // size, so that the last report is complete.
      if (received - lastReported >= 262144 || received == expected.size) report();
      // The announced size ends the download without waiting for the server to close. An end
      // signal that still comes finds the state settled.
      if (received == expected.size) {
        stopResponse();
        finish(nullptr);
      }
    }

    void armIdle(Millis delay) {
      // The timer holds the state weakly, so a pending timer does not prolong its life.
      std::weak_ptr<DrainState> weak = selfWeak;
      idleTimer = clock->callAfter(delay, nullptr, [weak] {
        auto self = weak.lock();
        if (!self || self->settled) return;
        // Chunks only stamp the time and leave the timer alone. When it fires, it waits for what
        // is left: with a limit of 30000 ms and a last chunk 12000 ms ago, it is set again for
        // 18000 ms.
        const qint64 quiet = self->clock->monotonicMs() - self->lastActivityMs;
        if (quiet < self->idleLimit.count()) {
          self->armIdle(Millis(self->idleLimit.count() - quiet));
          return;
        }
        self->stopResponse();
        self->fail(Failure::network, QStringLiteral("idle timeout"));
      });
    }

    std::weak_ptr<DrainState> selfWeak;
  };

  QCoro::Task<ExpectedFile> drain(const Run &run, std::shared_ptr<DownloadResponse> response, ExpectedFile expected,
                                  qint64 offset) {
    auto state = std::make_shared<DrainState>();
    // armIdle builds its timer from this pointer, so it must be set before the first call; an
    // empty one would make the timeout do nothing.
    state->selfWeak = state;
    state->owner = shared_from_this();
    state->response = response;
    state->token = run.token;
    state->progress = run.progress;
    state->expected = expected;
    state->received = offset;
    state->idleLimit = settings.idleLimit;
    try {
      // Opens for appending when resuming and afresh at offset 0. A failure aborts the response
      // here, because no sink is attached yet that could end it.
      state->file.open(run.partPath, offset > 0);
    } catch (...) {
      response->abort();
      throw;
    }
    if (run.progress) run.progress(offset, expected.size);
    std::weak_ptr<DrainState> weak = state;
    state->cancelListener = run.token->addListener([weak] {
      if (auto self = weak.lock()) {
        self->stopResponse();
        self->finish(cancelledError());
      }
    });
    state->clock = &Clock::current();
    state->lastActivityMs = state->clock->monotonicMs();
    state->armIdle(settings.idleLimit);

    // The future is taken before listening starts, and listening comes last because chunks may
    // arrive from then on and need the clock, the file and the timer in place.
    Future<> done = state->outcome.future();
    DownloadBodySink sink;
    sink.onChunk = [state](const char *data, qint64 size) { state->onChunk(data, size); };
    sink.onEnd = [state] {
      if (state->settled) return;
      // A connection that closes early leaves the part and its ETag on disk, so the next attempt,
      // on this site or another, resumes from there.
      if (state->received < state->expected.size) {
        state->fail(Failure::network, QStringLiteral("short body (") + QString::number(state->received) + u'/' +
                                          QString::number(state->expected.size) + u')');
      } else {
        state->finish(nullptr);
      }
    };
    sink.onError = [state](const QString &typeName) {
      state->fail(Failure::network, QStringLiteral("stream: ") + typeName);
    };
    response->listen(std::move(sink));
    // Rethrows the error that finish was given. A normal return means that the announced number of
    // bytes is in the part, not yet that they are right.
    co_await done;
    co_return expected;
  }

  // ---- the site race

  struct Race {
    Promise<std::optional<QString>> outcome;
    qsizetype running = 0;
  };

  QCoro::Task<QStringList> raceOrder(const Run &run, QStringList sites) {
    // With one site or none there is no order to find, so no probe is sent.
    if (sites.size() < 2) co_return sites;
    auto race = std::make_shared<Race>();
    Future<std::optional<QString>> winner = race->outcome.future();
    // Set to the full number before the first probe starts, so an early loser cannot bring it to
    // zero and declare the race lost.
    race->running = sites.size();
    Clock &clock = Clock::current();
    // Four things can settle the race, and the first counts: a site that says yes, this time
    // limit, a cancellation, or the last probe ending without a winner.
    const Clock::TimerId timer =
        clock.callAfter(settings.probeRaceLimit, nullptr, [race] { race->outcome.setValue(std::nullopt); });
    const auto listener = run.token->addListener([race] { race->outcome.setException(cancelledError()); });
    for (const QString &site : sites) spawn(spawnProbe(shared_from_this(), run, site, race));
    std::optional<QString> first;
    std::exception_ptr error;
    try {
      first = co_await winner;
    } catch (...) {
      // The error is kept until the timer and the listener have been removed, so both go on every
      // path out of the race.
      error = std::current_exception();
    }
    if (Clock::isAlive(&clock)) clock.cancel(timer);
    run.token->removeListener(listener);
    checkCancelled(run);
    if (error) std::rethrow_exception(error);
    if (!first) {
      say(QStringLiteral("download: no site answered the probe, trying in order"));
      co_return sites;
    }
    say(QStringLiteral("download: fastest site ") + redact(*first));
    // The winner moves to the front and the rest keep their order: if C wins among A, B and C, the
    // result is C, A, B.
    QStringList ordered{*first};
    for (const QString &site : sites)
      if (site != *first) ordered.append(site);
    co_return ordered;
  }

  // Runs on after the race has ended; nothing waits for it then.
  static QCoro::Task<> spawnProbe(std::shared_ptr<Impl> self, Run run, QString site, std::shared_ptr<Race> race) {
    bool yes = false;
    try {
      yes = co_await self->probe(run, site);
    } catch (...) {
      yes = false;
    }
    // The winner is set before the count goes down. The other way round, a last probe that
    // succeeded would first settle the race as lost.
    if (yes) race->outcome.setValue(site);
    if (--race->running == 0) race->outcome.setValue(std::nullopt);
  }

  QCoro::Task<bool> probe(const Run &run, QString siteUrl) {
    const QUrl site(siteUrl);
    QUrl current = site;
    for (int request = 1; request <= 6; ++request) {
      checkUrl(current, site);
      std::shared_ptr<DownloadResponse> response = co_await getOrCancel(run, current, 0, std::nullopt);
      const int status = response->status();
      const QString location = response->header(u"location").value_or(QString());
      const std::optional<ExpectedFile> announced = ExpectedFile::parse(response->header(u"etag"));
      // The headers tell all a probe needs, so the body is not read. The values used below were
      // copied out before the abort.
      response->abort();
      if (!isRedirect(status)) co_return (status == 200 || status == 206) && announced &&withinCap(*announced);
      if (location.isEmpty()) co_return false;
      current = current.resolved(QUrl(location));
      // A redirect to this path on the same site already counts as a yes and is not followed. An
      // off-site target throws, which spawnProbe turns into a no.
      if (current.path().startsWith(u"/api/download/")) {
        checkUrl(current, site);
        co_return true;
      }
    }
    co_return false;
  }
};

UpdateDownloader::UpdateDownloader(LogHook log, std::shared_ptr<DownloadTransport> transport, QString userAgent)
    : UpdateDownloader(std::move(log), std::move(transport), std::move(userAgent), Settings{}) {}

UpdateDownloader::UpdateDownloader(LogHook log, std::shared_ptr<DownloadTransport> transport, QString userAgent,
                                   Settings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->log = std::move(log);
  impl_->transport = std::move(transport);
  impl_->userAgent = std::move(userAgent);
  impl_->settings = settings;
}

UpdateDownloader::~UpdateDownloader() = default;

// The total over all downloads of this object, with bytes counted again when a part was dropped
// and fetched anew.
qint64 UpdateDownloader::byteCounter() const { return impl_->byteCounter; }

QCoro::Task<VerifiedPackage> UpdateDownloader::download(std::shared_ptr<DownloadCancelToken> cancel, QString directory,
                                                        QString fileName, Progress progress, QStringList panelUrls,
                                                        QStringList siteUrls, QString version) {
  Impl::Run run;
  // A missing token is replaced by one that nobody cancels, so the code below can use the token
  // without testing for null.
  run.token = cancel ? std::move(cancel) : std::make_shared<DownloadCancelToken>();
  run.directory = directory;
  run.name = fileName;
  run.finalPath = directory + u'/' + fileName;
  // Four names derive from one: for "app.dmg" there are also "app.dmg.etag", "app.dmg.part" and
  // "app.dmg.part.etag". All lie in one directory, so the final rename stays within it.
  run.etagPath = run.finalPath + QStringLiteral(".etag");
  run.partPath = run.finalPath + QStringLiteral(".part");
  run.partEtagPath = run.partPath + QStringLiteral(".etag");
  run.progress = std::move(progress);
  run.version = std::move(version);
  return Impl::download(impl_, std::move(run), std::move(panelUrls), std::move(siteUrls));
}

}  // namespace quillon
