/*
 * Builds one text line per message and hands it to up to three sinks in a fixed order: standard
 * error, the log file, then the FOnLog handler. A message must be of an enabled kind and have at
 * least one sink, or no line is built. The file is opened at the first line that needs it and
 * stays open until the name changes or the logger is destroyed.
 */
#include "Dorv.Logging.h"

#include <cerrno>
#include <cstring>

namespace {

const char* KindText(TLogKind aKind) {
  switch (aKind) {
    case lkWarning: return "Warning";
    case lkError: return "Error";
    case lkInfo: return "Info";
    case lkTrace: return "Trace";
    case lkSQL: return "SQL";
  }
  return "";
}

bool IsKnownKind(TLogKind aKind) { return static_cast<unsigned>(aKind) <= static_cast<unsigned>(lkSQL); }

constexpr size_t kMaxSenderText = 255;

}  // namespace

DV_SERVICE_SLOT(TDvLogger, dmoLogging, "An instance was already created", true)

TDvLogger* DvLogger() { return TDvLogger::Instance(); }

TDvLogger::TDvLogger(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvLogger::~TDvLogger() {
  if (FLogFileActive && FLogFile) std::fclose(FLogFile);  // a failed close is of no use here
  FLogFile = nullptr;
  FLogFileActive = false;
}

void TDvLogger::SetLogFileName(const std::string& aValue) {
  if (aValue == FLogFileName) return;
  if (FLogFileActive) {
    std::FILE* file = FLogFile;
    // The stream is unusable after fclose even when that fails, so the members are reset first. On
    // failure the old name stays, and the next line reopens that file for appending.
    FLogFile = nullptr;
    FLogFileActive = false;
    if (file && std::fclose(file) != 0)
      throw EInOutError(Format("Cannot close log file \"%s\": %s", {FLogFileName, std::strerror(errno)}));
  }
  FLogFileName = aValue;
}

bool TDvLogger::IsActive() const { return FLogToConsole || !FLogFileName.empty() || static_cast<bool>(FOnLog); }

bool TDvLogger::IsKindActive(TLogKind aKind) const {
  return IsKnownKind(aKind) && IsActive() && FLogKinds.Contains(aKind);
}

std::string TDvLogger::FormatLogMessage(TObject* Sender, TLogKind aLevel, const std::string& Msg) const {
  std::string line;
  if (FAddTimeStamp) {
    line += DateTimeToISO(Now());
    line += ' ';
  }
  line += '[';
  line += KindText(aLevel);
  line += "] (";
  if (Sender) {
    std::string sender = Sender->ClassName();
    sender += '(';
    sender += IntToHex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Sender)), 16);
    sender += ')';
    // The address part adds 18 characters to the class name, so names up to 237 fit whole. A name
    // of 240 makes 258, and the cut to 255 drops the closing parenthesis and the last two hex
    // digits.
    if (sender.size() > kMaxSenderText) sender.resize(kMaxSenderText);
    line += sender;
  } else {
    line += "(nil)";
  }
  line += ") ";
  line += Msg;
  return line;
}

void TDvLogger::Log(TObject* Sender, TLogKind aLevel, const std::string& Msg) {
  if (!IsKnownKind(aLevel) || !FLogKinds.Contains(aLevel)) return;
  if (!IsActive()) return;  // no sink: nothing to build the line for
  const std::string line = FormatLogMessage(Sender, aLevel, Msg);
  if (FLogToConsole) {
    const bool ok = std::fwrite(line.data(), 1, line.size(), stderr) == line.size() &&
                    std::fputc('\n', stderr) != EOF && std::fflush(stderr) == 0;
    // Throwing here means that neither the file nor the handler gets this line.
    if (!ok) throw EInOutError(Format("Cannot write to standard error: %s", {std::strerror(errno)}));
  }
  if (!FLogFileName.empty()) WriteToFile(line);
  if (FOnLog) FOnLog(Sender, aLevel, line);
}

void TDvLogger::Log(TObject* Sender, TLogKind aLevel, std::string_view Fmt, TVarRecs Args) {
  // Formatting comes before the kind filter, so its cost and its errors arise even for a kind that
  // is switched off.
  const std::string msg = Format(Fmt, Args);
  Log(Sender, aLevel, msg);
}

void TDvLogger::WriteToFile(const std::string& aLine) {
  // Failures are swallowed: the line is lost for the file only, and a file that did not open is
  // tried again at the next line.
  if (!FLogFileActive) {
    FLogFile = std::fopen(FLogFileName.c_str(), "a");  // appends, or creates a missing file
    if (!FLogFile) return;
    FLogFileActive = true;
  }
  std::fwrite(aLine.data(), 1, aLine.size(), FLogFile);
  std::fputc('\n', FLogFile);
  // Flushing after each line hands it to the system at once; clearing the error flag lets the next
  // line start with a fresh state on the same stream.
  if (std::fflush(FLogFile) != 0) std::clearerr(FLogFile);
}
