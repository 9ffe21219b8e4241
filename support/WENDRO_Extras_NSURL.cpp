/*
 * Answers questions about the file behind a URL by asking the file system each time, and rewrites
 * image metadata through a temporary file. The URL is first reduced to a path, so one that is no
 * file URL ends in an empty or false result without a system call. Type decisions rest on the
 * existing file's kind and its extension, and the image methods use them as a gate before the
 * bytes are read. The orientation and date setters only check their argument and then share one
 * rewrite, which reads, changes, writes, renames and restores the modification date in that order.
 */
#include "support/WENDRO_Extras_NSURL.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/TypeIdentifiers.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Data;
using zelo::Date;
using zelo::Error;
using zelo::Format;
using zelo::Url;
using zelo::Value;

namespace WENDRO_Extras_NSURL {

namespace {

std::optional<std::string> filePath(const Url& url) {
  if (!url.isFileURL()) return std::nullopt;
  std::string p = url.path();
  if (p.empty()) return std::nullopt;
  return p;
}

// Follows symbolic links, so the facts are those of the link's target. On false, st may be
// unfilled and must not be read.
bool statOf(const Url& url, struct stat& st) {
  auto p = filePath(url);
  return p && stat(p->c_str(), &st) == 0;
}

// A double near 1.7e9 seconds moves in steps of about 2.4e-7, so the nanoseconds are rounded.
// Compare such dates with a tolerance, as setDateCreated does.
Date dateOf(const timespec& ts) { return Date::fromUnix(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9); }

Error posixError(int code) { return Error(zelo::kPOSIXErrorDomain, code, strerror(code)); }

// The data in a new file beside the target, renamed over it, so that no reader sees half an image.
bool writeAtomically(const std::string& path, const Data& data, Error& error) {
  // The temporary file must share the target's folder, because rename cannot cross file systems.
  // "/a/b.jpg" gives "/a/.b.jpg.XXXXXX". For a bare "b.jpg" slash is npos, slash + 1 wraps to 0
  // and the whole name is kept, giving "./.b.jpg.XXXXXX".
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmp = dir + "/." + path.substr(slash + 1) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return error = posixError(errno), false;
  mode_t mode;
  struct stat st;
  // mkstemp creates the file readable by its owner alone, so the mode is set by hand: that of the
  // file being replaced, or what a newly created one would get, for example 0666 & ~022 = 0644.
  // The umask can only be read by setting it, hence the second call that puts it back.
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0;
  // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call is
  // repeated, and a return of 0 counts as failure, which keeps the loop from spinning.
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename, so that after a crash the target's name does not
  // stand for a file whose contents were never stored.
  ok = ok && fsync(fd) == 0;
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  err = err ? err : errno;
  unlink(tmp.c_str());
  error = posixError(err ? err : EIO);
  return false;
}

void logNotAnImage(const char* operation, const Url& url) {
  Logger::setError(Format("ERROR calling %s\n\t\t file with UT Type \"%@\" at \"%@\" is not recognized as an image type",
                          operation, UTI(url), url));
}

}  // namespace

std::optional<std::string> UTTypeForPathExtension(const std::string& extension) {
  return WENDRO_UTType::identifierForExtension(extension);
}

std::optional<std::string> pathExtensionForUTType(const Value& type) {
  if (!type.isString()) return std::nullopt;
  return WENDRO_UTType::preferredExtensionForIdentifier(*type.asString());
}

Url URLByAppendingPathExtensionForUTType(const Url& url, const std::string& type) {
  auto ext = pathExtensionForUTType(Value(type));
  if (!ext || ext->empty()) return url;
  return url.URLByAppendingPathExtension(*ext);
}

bool conformsToUTType(const Url& url, const std::string& type) {
  auto uti = UTI(url);
  return uti && WENDRO_UTType::typeConformsTo(*uti, type);
}

// The extension counts only when it agrees with what the item really is. A folder named "a.jpg" is
// reported as public.folder, and a regular file whose extension names a directory type as
// public.data.
std::optional<std::string> UTI(const Url& url) {
  struct stat st;
  if (!statOf(url, st)) return std::nullopt;
  auto byExtension = WENDRO_UTType::identifierForExtension(url.pathExtension());
  if (S_ISDIR(st.st_mode)) {
    if (byExtension && WENDRO_UTType::typeConformsTo(*byExtension, "public.directory")) return byExtension;
    return std::string(kUTTypeFolder);
  }
  if (byExtension && !WENDRO_UTType::typeConformsTo(*byExtension, "public.directory")) return byExtension;
  return std::string(kUTTypeData);
}

std::optional<Url> volumeURL(const Url& url) {
  auto p = filePath(url);
  struct stat st;
  if (!p || stat(p->c_str(), &st) != 0) return std::nullopt;
  // The climb starts at a folder: the item itself, or the one holding the file. A file directly
  // under the root leaves an empty string, which becomes "/".
  std::string dir = S_ISDIR(st.st_mode) ? *p : p->substr(0, p->find_last_of('/'));
  if (dir.empty()) dir = "/";
  dev_t dev = st.st_dev;
  // up the tree while the parent lies on the same device
  while (dir != "/") {
    // With a volume mounted at /mnt/d and the file /mnt/d/a/b.txt, dir goes from /mnt/d/a to
    // /mnt/d, then stops because /mnt has another device number. A parent that cannot be examined
    // also ends the climb.
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    if (parent.empty()) parent = "/";
    struct stat ps;
    if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != dev) break;
    dir = parent;
  }
  return Url::fileURLWithPath(dir, true);
}

Url localVolumeURL() { return volumeURL(Url::fileURLWithPath("/", true)).value_or(Url::fileURLWithPath("/", true)); }

std::optional<Date> dateCreated(const Url& url) {
  auto p = filePath(url);
  struct statx sx;
  // statx can succeed without supplying a birth time, so the returned mask has to be checked
  // before stx_btime is used.
  if (!p || statx(AT_FDCWD, p->c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return std::nullopt;
  return Date::fromUnix(static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9);
}

bool setDateCreated(const Url& url, const Date& date) {
  auto current = dateCreated(url);
  // Within a microsecond counts as the same date, which absorbs the rounding of the double.
  if (current && std::fabs(current->timeIntervalSince(date)) < 1e-6) return true;
  // fileSize serves as an existence test here: a file on a file system without birth times has no
  // current date but still gets ENOTSUP, while a missing one gets ENOENT.
  Error e = current || fileSize(url) ? Error(zelo::kPOSIXErrorDomain, ENOTSUP, "The creation date of a file cannot be set on Linux")
                                     : posixError(ENOENT);
  Logger::setError(Format("Failed %s with error :%@", "-[NSURL(WENDRO_Extras_NSURL) setDateCreated:]", e));
  return false;
}

std::optional<Date> dateModified(const Url& url) {
  struct stat st;
  if (!statOf(url, st)) return std::nullopt;
  return dateOf(st.st_mtim);
}

bool setDateModified(const Url& url, const Date& date) {
  auto p = filePath(url);
  // Rounding down keeps the nanoseconds non-negative for dates before 1970: -0.25 becomes -1
  // second plus 750000000 ns. The first entry is the access time, which UTIME_OMIT leaves alone.
  double whole = std::floor(date.unixTime());
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(whole), static_cast<long>(std::lround((date.unixTime() - whole) * 1e9) % 1000000000)}};
  if (p && utimensat(AT_FDCWD, p->c_str(), times, 0) == 0) return true;
  Logger::setError(Format("Failed %s with error :%@", "-[NSURL(WENDRO_Extras_NSURL) setDateModified:]",
                          posixError(p ? errno : EINVAL)));
  return false;
}

std::optional<int64_t> fileSize(const Url& url) {
  struct stat st;
  if (!statOf(url, st)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<Value> generationID(const Url& url) {
  auto p = filePath(url);
  struct stat st;
  if (!p || stat(p->c_str(), &st) != 0) return std::nullopt;
  long generation = 0;
  // O_NONBLOCK keeps the open from waiting for a writer on a named pipe. If the file cannot be
  // opened, or its file system has no generation number, 0 is used and the device and inode still
  // form an ID.
  int fd = open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    close(fd);
  }
  return Value(Format("%llu:%llu:%ld", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino), generation));
}

std::optional<Data> contentsAsData(const Url& url, size_t maxBytes, std::string* why) {
  auto p = filePath(url);
  if (!p) {
    if (why) *why = "it is no file URL";
    return std::nullopt;
  }
  return zelo::readRegularFile(*p, maxBytes, why);
}

bool isValidJPEGFile(const Url& url) {
  auto d = contentsAsData(url);
  // The size test comes first because size() - 2 is unsigned and would wrap for a shorter file.
  return d && d->size() >= 2 && (*d)[d->size() - 2] == 0xFF && (*d)[d->size() - 1] == 0xD9;
}

bool isValidJPEGFileFaster(const Url& url) {
  auto p = filePath(url);
  int fd = p ? open(p->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  // The block captures locals by reference, which holds because sync returns only after the block
  // has finished. A 1000-byte file is read at offset 998; a short read leaves the result false.
  // The log line is written for each file that was opened, with code 0 when nothing failed.
  bool valid = false;
  // The read and its clean-up run on the global queue while the caller waits, as the channel does.
  WENDRO_Dispatch::dispatchQueueGlobal()->sync([&] {
    int code = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) code = errno;
    else if (st.st_size >= 2) {  // a shorter file has no end marker, and no offset to read it at
      uint8_t last[2];
      ssize_t n = pread(fd, last, 2, st.st_size - 2);
      if (n < 0) code = errno;
      valid = n == 2 && last[0] == 0xFF && last[1] == 0xD9;
    }
    close(fd);
    Logger::setError(Format("a file was closed or an error occured (%d)", code));
  });
  return valid;
}

std::optional<Value> imageProperties(const Url& url) {
  // This gate looks at the extension, not the bytes: a JPEG stored without an image extension is
  // refused here, and a text file named as an image gets past it to the reader.
  if (!conformsToUTType(url, kUTTypeImage)) {
    logNotAnImage("-[NSURL(WENDRO_Extras_NSURL) imageProperties]", url);
    return std::nullopt;
  }
  auto d = contentsAsData(url);
  if (!d) return std::nullopt;
  return zelo::image::imageProperties(*d);
}

std::optional<int64_t> imageOrientation(const Url& url) {
  auto props = imageProperties(url);
  return props ? props->integer(zelo::image::kCGImagePropertyOrientation) : std::nullopt;
}

std::optional<Date> imageDateAndTime(const Url& url) {
  auto props = imageProperties(url);
  // exif points into props, so props has to stay alive until the texts have been taken from it.
  const Value* exif = props ? props->find(zelo::image::kCGImagePropertyExifDictionary) : nullptr;
  auto text = exif ? exif->string(zelo::image::kCGImagePropertyExifDateTimeOriginal) : std::nullopt;
  if (!text) return std::nullopt;
  auto offset = exif->string(zelo::image::kCGImagePropertyExifOffsetTimeOriginal);
  return zelo::image::dateFromExifText(*text, offset ? std::optional<std::string_view>(*offset) : std::nullopt);
}

bool setImageOrientation(const Url& url, int64_t orientation) {
  return setImageOrientationSavingToDestination(url, orientation, std::nullopt);
}

bool setImageOrientationSavingToDestination(const Url& url, int64_t orientation, const std::optional<Url>& destination,
                                            Error* error) {
  // The range is checked on the 64-bit value before it is narrowed: 4294967297 would otherwise
  // turn into 1. On this early return error is left untouched.
  if (orientation < 1 || orientation > 8) return false;
  return changeImagePropertiesSavingToDestination(url, {static_cast<int>(orientation), std::nullopt}, destination, error);
}

bool setImageDateAndTime(const Url& url, const std::optional<Date>& date) {
  return setImageDateSavingToDestination(url, date, std::nullopt);
}

bool setImageDateSavingToDestination(const Url& url, const std::optional<Date>& date,
                                     const std::optional<Url>& destination, Error* error) {
  if (!date) return false;
  return changeImagePropertiesSavingToDestination(url, {std::nullopt, *date}, destination, error);
}

bool changeImagePropertiesSavingToDestination(const Url& url, const zelo::image::MetadataChanges& changes,
                                              const std::optional<Url>& destination, Error* error) {
  auto failed = [&](Error e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (!conformsToUTType(url, kUTTypeImage)) {
    logNotAnImage("-[NSURL(WENDRO_Extras_NSURL) changeImageProperties:savingToDestination:]", url);
    return failed(Error(zelo::kCocoaErrorDomain, 259, "The file is not an image."));
  }
  auto source = contentsAsData(url);
  if (!source) return failed(posixError(errno ? errno : EIO));
  std::string why;
  auto changed = zelo::image::copyWithChangedMetadata(*source, changes, &why);
  if (!changed) {
    Error e(zelo::kCocoaErrorDomain, 259, why);
    Logger::setError(Format("Failed to copy image source at %@:%@", url, e));
    return failed(e);
  }
  // Read before the write, since without a destination the target is the source itself and the
  // rename would replace its date.
  auto modified = dateModified(url);
  std::string type = UTI(url).value_or(kUTTypeImage);
  Url target = destination.value_or(url);
  if (!filePath(target)) return failed(Error(zelo::kCocoaErrorDomain, 518, "The destination is not a file URL."));
  // The first test needs an existing target, so the second judges a new one by its path alone. A
  // destination named "copy" fails both and gets the type's preferred extension, if there is one.
  if (!conformsToUTType(target, type) && !WENDRO_NSString::pathExtensionConformsToUTType(target.path(), type))
    target = URLByAppendingPathExtensionForUTType(target, type);
  Error e;
  // Nothing on disk has changed up to this call, so each earlier failure can simply return.
  if (!writeAtomically(target.path(), *changed, e)) {
    Logger::setError(Format("Failed to write image at %@:%@", target, e));
    return failed(e);
  }
  // The birth time of the new file cannot be set on Linux; the modification date is the one kept.
  if (modified) setDateModified(target, *modified);
  // A date that could not be restored has been logged by setDateModified and does not alter the
  // result, which speaks for the image alone.
  return true;
}

}  // namespace WENDRO_Extras_NSURL
