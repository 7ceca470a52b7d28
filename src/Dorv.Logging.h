// The framework's logger: one line per message, filtered by kind, written to standard error, a
// file opened for appending and an event.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "Dorv.Types.h"

enum TLogKind { lkWarning, lkError, lkInfo, lkTrace, lkSQL };
// The macro call repeats the enumerators in declaration order, so a kind added to the enum has to
// be entered here as well.
DV_ENUM(TLogKind, lkWarning, lkError, lkInfo, lkTrace, lkSQL)
using TLogKinds = TSet<TLogKind>;

// Receives each formatted line with its sender (may be nil) and kind.
using TDvLogEvent = std::function<void(TObject* Sender, TLogKind aLevel, const std::string& aMsg)>;

class TDvLogger : public TDvBaseComponent {
public:
  explicit TDvLogger(TComponent* aOwner = nullptr);
  ~TDvLogger() override;

  EDorvClass GetExceptionClass() const override { return EDorvLogging::StaticClass(); }

  TLogKinds LogKinds() const { return FLogKinds; }
  // Replaces the whole set rather than adding to it: to switch on tracing, pass the current kinds
  // together with lkTrace.
  void SetLogKinds(TLogKinds aValue) { FLogKinds = aValue; }
  bool LogToConsole() const { return FLogToConsole; }
  void SetLogToConsole(bool aValue) { FLogToConsole = aValue; }
  const std::string& LogFileName() const { return FLogFileName; }
  void SetLogFileName(const std::string& aValue);
  bool AddTimeStamp() const { return FAddTimeStamp; }
  void SetAddTimeStamp(bool aValue) { FAddTimeStamp = aValue; }
  const TDvLogEvent& OnLog() const { return FOnLog; }
  // Taken by value and moved into place; an empty function leaves the logger without a receiver.
  void SetOnLog(TDvLogEvent aValue) { FOnLog = std::move(aValue); }

  bool IsActive() const;
  // Lets a caller skip the work of building a message that the filter would drop: the manager asks
  // for lkTrace and lkSQL before it formats, and the many-to-many registry asks for lkInfo.
  bool IsKindActive(TLogKind aKind) const;

  std::string FormatLogMessage(TObject* Sender, TLogKind aLevel, const std::string& Msg) const;

  void Log(TObject* Sender, TLogKind aLevel, const std::string& Msg);
  // Formats first (a mismatch raises even for a filtered kind), then logs.
  void Log(TObject* Sender, TLogKind aLevel, std::string_view Fmt, TVarRecs Args);
  // Passes nil as the sender, so that the three-argument form also serves callers without an
  // object of their own.
  void Log(TLogKind aLevel, const std::string& Msg) { Log(nullptr, aLevel, Msg); }

  // The helpers from here down to LogTrace fix the kind and leave the rest to Log. There is none
  // for lkSQL; the manager's database hook calls Log with that kind directly.
  void LogInfo(TObject* Sender, const std::string& Msg) { Log(Sender, lkInfo, Msg); }
  void LogInfo(TObject* Sender, std::string_view Fmt, TVarRecs Args) { Log(Sender, lkInfo, Fmt, Args); }
  void LogError(TObject* Sender, const std::string& Msg) { Log(Sender, lkError, Msg); }
  void LogError(TObject* Sender, std::string_view Fmt, TVarRecs Args) { Log(Sender, lkError, Fmt, Args); }
  void LogWarning(TObject* Sender, const std::string& Msg) { Log(Sender, lkWarning, Msg); }
  void LogWarning(TObject* Sender, std::string_view Fmt, TVarRecs Args) { Log(Sender, lkWarning, Fmt, Args); }
  void LogTrace(TObject* Sender, const std::string& Msg) { Log(Sender, lkTrace, Msg); }
  void LogTrace(TObject* Sender, std::string_view Fmt, TVarRecs Args) { Log(Sender, lkTrace, Fmt, Args); }

  DV_SERVICE_SINGLETON(TDvLogger)
  DV_PUBLISH(TDvLogger, TDvBaseComponent, DV_PROP_RW(LogKinds, LogKinds, SetLogKinds),
             DV_PROP_RW(LogToConsole, LogToConsole, SetLogToConsole),
             DV_PROP_RW(LogFileName, LogFileName, SetLogFileName),
             DV_PROP_RW(AddTimeStamp, AddTimeStamp, SetAddTimeStamp),
             DV_PROP_RW(OnLog, OnLog, SetOnLog));

private:
  void WriteToFile(const std::string& aLine);

  // A new logger leaves lkTrace and lkSQL off, so the manager's begin and end lines and the SQL
  // text appear once SetLogKinds has added those kinds.
  TLogKinds FLogKinds{lkWarning, lkError, lkInfo};
  bool FLogToConsole = false;
  std::string FLogFileName;
  std::FILE* FLogFile = nullptr;
  bool FLogFileActive = false;
  bool FAddTimeStamp = false;
  TDvLogEvent FOnLog;
};

TDvLogger* DvLogger();
