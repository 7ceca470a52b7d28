/*
 * Opens a shared library by trying candidate names in order, holds its handle until destruction
 * and resolves functions from it by name, raising EDatabaseError when either step fails.
 */
#include "ClientLibrary.h"

#include <dlfcn.h>

TClientLibrary::TClientLibrary(std::string aWhat, const std::vector<std::string>& aNames)
    : FWhat(std::move(aWhat)) {
  if (aNames.empty()) throw EDatabaseError(Format("No name of the %s given", {FWhat}));
  std::string lastError;
  for (const std::string& name : aNames) {
    FHandle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle) {
      FLoadedName = name;
      return;
    }
    // dlerror clears its message once read, so it is taken before the next dlopen. Only the last
    // failure's reason reaches the exception.
    const char* e = dlerror();
    lastError = e ? e : "unknown error";
  }
  std::string tried;
  // Starts at 1 because the first name has its own place in the message: names a, b, c give "b",
  // "c" here.
  for (size_t i = 1; i < aNames.size(); ++i) tried += (i > 1 ? ", \"" : "\"") + aNames[i] + "\"";
  if (tried.empty())
    throw EDatabaseError(Format("Cannot load the %s \"%s\": %s", {FWhat, aNames[0], lastError}));
  throw EDatabaseError(Format("Cannot load the %s \"%s\" (also tried %s): %s", {FWhat, aNames[0], tried, lastError}));
}

TClientLibrary::~TClientLibrary() {
  if (FHandle) dlclose(FHandle);
}

void* TClientLibrary::Need(const char* aFunction, const char* aNeeded) const {
  void* sym = dlsym(FHandle, aFunction);
  if (!sym)
    throw EDatabaseError(Format("The %s \"%s\" lacks %s (%s)",
                                {FWhat, FLoadedName, std::string(aFunction), std::string(aNeeded)}));
  return sym;
}
