/*
 * Moves bytes between callers, files and memory. The base stream builds exact-length transfers,
 * copying and reading to the end out of the virtual Read, Write and Seek, so a descendant that
 * supplies those three gets the rest. Read and Write may move fewer bytes than asked, while
 * ReadBuffer and WriteBuffer loop until the full count has moved or raise. File errors carry the
 * file name and the system's text for errno. Saving a whole file bypasses the streams and works on
 * descriptors: temporary file, flush, then rename.
 */
#include "Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

std::string SysError(int aErr) { return std::strerror(aErr); }

[[noreturn]] void RaiseCreate(const std::string& aFileName, int aErr) {
  throw EFCreateError(Format("Unable to create file \"%s\": %s", {aFileName, SysError(aErr)}));
}

[[noreturn]] void RaiseOpen(const std::string& aFileName, int aErr) {
  throw EFOpenError(Format("Unable to open file \"%s\": %s", {aFileName, SysError(aErr)}));
}

[[noreturn]] void RaiseWrite(const std::string& aFileName, int aErr) {
  throw EWriteError(Format("Unable to write file \"%s\": %s", {aFileName, SysError(aErr)}));
}

// Writes all of aData to aFd; the errno of the failure, or 0.
int WriteAll(int aFd, const char* aData, size_t aSize) {
  // One write call may take only part of the data, so the pointer and the remaining size advance
  // by what was accepted: of 10000 bytes with 4096 taken, 5904 are left for the next round.
  while (aSize > 0) {
    const ssize_t n = ::write(aFd, aData, aSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    aData += n;
    aSize -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // Measures by seeking to the end and back, so the stream must be seekable. The file and memory
  // streams override this with a direct lookup.
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError(Format("%s does not support SetSize", {ClassName()})); }

void TStream::ReadBuffer(void* aBuffer, int64_t aCount) {
  auto* p = static_cast<char*>(aBuffer);
  int64_t done = 0;
  while (done < aCount) {
    const int64_t n = Read(p + done, aCount - done);
    // A result of 0 here means the stream ended before aCount bytes arrived. The bytes read so far
    // are already consumed and lie in aBuffer when this raises.
    if (n <= 0) throw EReadError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
  const auto* p = static_cast<const char*>(aBuffer);
  int64_t done = 0;
  while (done < aCount) {
    const int64_t n = Write(p + done, aCount - done);
    if (n <= 0) throw EWriteError("Stream write error");
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream* aSource, int64_t aCount) {
  if (!aSource) throw EStreamError("CopyFrom: source stream is nil");
  // Zero stands for the whole source, so a caller whose computed length may be 0 must test for it
  // first, or everything is copied.
  if (aCount == 0) {
    aSource->SetPosition(0);
    aCount = aSource->Size();
  }
  char buf[8192];
  int64_t done = 0;
  while (done < aCount) {
    // 20000 bytes travel as 8192, 8192 and 3616. If the source ends early ReadBuffer raises, and
    // the chunks before that are already written.
    const int64_t chunk = std::min<int64_t>(aCount - done, static_cast<int64_t>(sizeof buf));
    aSource->ReadBuffer(buf, chunk);
    WriteBuffer(buf, chunk);
    done += chunk;
  }
  return done;
}

std::string TStream::ReadToEnd() {
  std::string result;
  char buf[8192];
  for (;;) {
    const int64_t n = Read(buf, static_cast<int64_t>(sizeof buf));
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& aFileName, uint16_t aMode) : FFileName(aFileName) {
  int flags = O_CLOEXEC;
  // The whole high byte has to match, and the access bits are then not consulted.
  const bool create = (aMode & 0xFF00) == fmCreate;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (aMode & 0x0003) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  do {
    FHandle = ::open(aFileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    if (create) RaiseCreate(aFileName, errno);
    RaiseOpen(aFileName, errno);
  }
  // Linux lets a directory be opened read-only, so it is turned away here. The destructor does not
  // run when a constructor throws, hence the explicit close on each failure path.
  struct stat st{};
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    if (create) RaiseCreate(aFileName, EISDIR);
    RaiseOpen(aFileName, EISDIR);
  }
  int lock = 0;
  switch (create ? 0 : (aMode & 0x00F0)) {
    case fmShareExclusive: lock = LOCK_EX; break;
    case fmShareDenyWrite: lock = LOCK_SH; break;
    default: break;
  }
  // LOCK_NB makes a conflicting lock fail at once instead of waiting. Two fmShareDenyWrite streams
  // share LOCK_SH and coexist; an fmShareExclusive open beside them raises EFOpenError.
  if (lock != 0 && ::flock(FHandle, lock | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(FHandle);
    FHandle = -1;
    RaiseOpen(aFileName, err);
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FHandle, aBuffer, static_cast<size_t>(aCount));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    throw EReadError(Format("Unable to read file \"%s\": %s", {FFileName, SysError(errno)}));
  }
}

int64_t TFileStream::Write(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(FHandle, aBuffer, static_cast<size_t>(aCount));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    RaiseWrite(FFileName, errno);
  }
}

int64_t TFileStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  const int whence = aOrigin == soBeginning ? SEEK_SET : aOrigin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(FHandle, static_cast<off_t>(aOffset), whence);
  if (r < 0) throw EStreamError(Format("Seek error on file \"%s\": %s", {FFileName, SysError(errno)}));
  return static_cast<int64_t>(r);
}

int64_t TFileStream::GetSize() {
  struct stat st{};
  if (::fstat(FHandle, &st) != 0)
    throw EStreamError(Format("Unable to read the size of file \"%s\": %s", {FFileName, SysError(errno)}));
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t aSize) {
  if (aSize < 0) RaiseWrite(FFileName, EINVAL);
  if (::ftruncate(FHandle, static_cast<off_t>(aSize)) != 0) RaiseWrite(FFileName, errno);
  // ftruncate leaves the file offset alone. After shrinking from 100 to 40 bytes, a position of 70
  // is pulled back to 40, while one of 30 stays.
  if (Position() > aSize) SetPosition(aSize);
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* aBuffer, int64_t aCount) {
  const int64_t size = GetSize();
  // Seek allows a position past the end; reading there reports the end of the stream.
  if (aCount <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(aCount, size - FPosition);
  std::memcpy(aBuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  const int64_t end = FPosition + aCount;
  // Resizing fills any gap with zero bytes: with 4 bytes held and the position at 10, writing 2
  // makes the size 12 and bytes 4 to 9 zero.
  if (end > GetSize()) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
  FPosition = end;
  return aCount;
}

int64_t TMemoryStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  const int64_t base = aOrigin == soBeginning ? 0 : aOrigin == soCurrent ? FPosition : GetSize();
  // The upper bound is tested by subtraction because base + aOffset itself could overflow.
  if ((aOffset < 0 && base + aOffset < 0) ||
      (aOffset > 0 && base > std::numeric_limits<int64_t>::max() - aOffset))
    throw EStreamError("Seek before the start of the stream");
  FPosition = base + aOffset;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t aSize) {
  if (aSize < 0) throw EStreamError("Negative stream size");
  FData.resize(static_cast<size_t>(aSize));
  if (FPosition > aSize) FPosition = aSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream* aStream) {
  if (!aStream) throw EStreamError("LoadFromStream: stream is nil");
  aStream->SetPosition(0);
  FData = aStream->ReadToEnd();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& aFileName) {
  FData = LoadFileBytes(aFileName);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream* aStream) {
  if (!aStream) throw EStreamError("SaveToStream: stream is nil");
  aStream->WriteBuffer(FData.data(), GetSize());
}

void TMemoryStream::SaveToFile(const std::string& aFileName) { SaveFileAtomic(aFileName, FData); }

// ---------------------------------------------------------------------------------------------
// Whole files

void SaveFileAtomic(const std::string& aFileName, std::string_view aData) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A symbolic link is followed to the file it names, also when that file does not exist yet
  // (a dangling link): the link itself is never replaced.
  fs::path target(aFileName);
  // A relative link is resolved against the directory holding it: /a/link naming b/c leads to
  // /a/b/c. The hop limit ends a cycle of links.
  for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
    if (hops >= 40) RaiseCreate(aFileName, ELOOP);
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) RaiseCreate(aFileName, ec.value());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  struct stat old{};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) RaiseCreate(aFileName, EISDIR);

  // The temporary file must sit beside the target, since rename cannot cross file systems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string base = target.filename().string();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<uint64_t>(::getpid()) * 2654435761u + static_cast<uint64_t>(attempt);
    tmp = (dir / ("." + base + ".tmp-" + IntToHex(r, 16))).string();
    // O_EXCL refuses a name already in use, so another writer's temporary file is never reused;
    // the loop then draws a new name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) RaiseCreate(aFileName, errno);
  }
  if (fd < 0) RaiseCreate(aFileName, EEXIST);

  int err = 0;
  if (exists) {
    // The umask trims the mode given to open, so the old permission bits have to be set
    // explicitly.
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = WriteAll(fd, aData.data(), aData.size());
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    RaiseWrite(aFileName, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    RaiseCreate(aFileName, err);
  }
  // Flushing the directory makes the rename itself durable. The new content is already in place,
  // so a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string LoadFileBytes(const std::string& aFileName) {
  // The shared lock lasts until f is destroyed on return. A file locked exclusively by another
  // stream raises EFOpenError.
  TFileStream f(aFileName, fmOpenRead | fmShareDenyWrite);
  return f.ReadToEnd();
}
