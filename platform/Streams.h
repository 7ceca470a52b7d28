// Byte streams: the abstract stream, files, memory and strings; and a whole-file writer that
// replaces its target atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Objects.h"
#include "SysUtils.h"

DV_DECLARE_EXCEPTION(EStreamError, Exception);
DV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
DV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
DV_DECLARE_EXCEPTION(EReadError, EStreamError);
DV_DECLARE_EXCEPTION(EWriteError, EStreamError);

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes: one access mode, optionally or-ed with one share mode; fmCreate creates the
// file or empties it when it exists, and opens it for reading and writing.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

class TStream : public TObject {
public:
  // Transfer up to aCount bytes; the number moved (0 at the end of the stream).
  virtual int64_t Read(void* aBuffer, int64_t aCount) = 0;
  virtual int64_t Write(const void* aBuffer, int64_t aCount) = 0;
  // The new position. A position before the start raises EStreamError.
  virtual int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t aSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t aPos) { Seek(aPos, soBeginning); }
  int64_t Size() { return GetSize(); }

  // Exactly aCount bytes or EReadError / EWriteError.
  void ReadBuffer(void* aBuffer, int64_t aCount);
  void WriteBuffer(const void* aBuffer, int64_t aCount);
  // Copies aCount bytes from aSource's position; 0 copies the whole of aSource from its start.
  int64_t CopyFrom(TStream* aSource, int64_t aCount);

  // The bytes from the position to the end, as one text.
  std::string ReadToEnd();
  void WriteString(std::string_view aText) {
    WriteBuffer(aText.data(), static_cast<int64_t>(aText.size()));
  }

  DV_CLASS(TStream, TObject);
};

// A stream over an operating-system file. Share modes are advisory locks (flock): a file opened
// with fmShareDenyWrite or fmShareExclusive by one stream cannot be opened exclusively by another.
class TFileStream : public TStream {
public:
  // Raises EFCreateError (fmCreate) or EFOpenError naming the file and the system's reason.
  TFileStream(const std::string& aFileName, uint16_t aMode);
  ~TFileStream() override;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t GetSize() override;
  void SetSize(int64_t aSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

  DV_CLASS(TFileStream, TStream);

private:
  std::string FFileName;
  int FHandle = -1;
};

// A growable block of memory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t aSize) override;

  const char* Memory() const { return FData.data(); }
  void Clear();
  void LoadFromStream(TStream* aStream);  // the whole of aStream, from its start
  void LoadFromFile(const std::string& aFileName);
  void SaveToStream(TStream* aStream);    // the whole content, at aStream's position
  // Replaces the file atomically (see SaveFileAtomic).
  void SaveToFile(const std::string& aFileName);

  DV_CLASS(TMemoryStream, TStream);

protected:
  std::string FData;
  int64_t FPosition = 0;
};

// A memory stream whose content is a text; starts at position 0.
class TStringStream : public TMemoryStream {
public:
  TStringStream() = default;
  explicit TStringStream(std::string_view aText) { FData.assign(aText); }
  const std::string& DataString() const { return FData; }

  DV_CLASS(TStringStream, TMemoryStream);
};

// Writes aData to a new file in the directory of aFileName, flushes it to disk and renames it
// over aFileName, so that readers see the old content or the new one, never a part. A symbolic
// link is followed, a dangling one too (the file it names is created); an existing file keeps
// its permission bits, a new one gets the defaults.
// On failure the temporary file is removed and aFileName is untouched: EFCreateError when the
// file cannot be created or put in place, EWriteError when writing fails.
void SaveFileAtomic(const std::string& aFileName, std::string_view aData);

// The whole content of a file; EFOpenError or EReadError.
std::string LoadFileBytes(const std::string& aFileName);
