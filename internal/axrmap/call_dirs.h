// The working folder, home and temporary folder one tool call is mapped
// against, each made canonical the first time a record needs it. Most shell
// lines and every web call name no path, and each canonicalisation reads file
// metadata, so a call only pays for the folders its records look at; the
// answers are the same as canonicalising all three up front.
//
// Package-internal: the mappers' public entry points take canonical folders
// and wrap them in these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/axrmap/mapped.h"
#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::axrmap {

// The three folders of one call. Not shared between threads.
class CallDirs {
 public:
  // The folders as MapToolUse receives them: an empty home is this process's
  // home (else "~"), an empty tmp is $TMPDIR, an empty cwd is "/"; each is
  // canonicalised on first use.
  static CallDirs FromCall(std::string_view cwd, std::string_view home, std::string_view tmp);
  // Folders that are canonical already.
  static CallDirs Canonical(std::string_view cwd, std::string_view home, std::string_view tmp);

  const std::string& Cwd();
  const std::string& Home();
  const std::string& Tmp();

 private:
  struct Lazy {
    std::string value;  // the raw value until done
    bool done = false;
  };
  Lazy cwd_;
  Lazy home_;
  Lazy tmp_;
};

// One shell level's view of a call's folders: the working folder is the one a
// `cd` of this level moved to, else the call's. Cheap to copy; a copy (a
// `-c` script) moves on its own.
class Dirs {
 public:
  explicit Dirs(CallDirs& call) : call_(&call) {}

  const std::string& Cwd() { return moved_ ? *moved_ : call_->Cwd(); }
  const std::string& Home() { return call_->Home(); }
  const std::string& Tmp() { return call_->Tmp(); }
  // canonical: an already canonical folder.
  void MoveTo(std::string canonical) { moved_ = std::move(canonical); }

  // CanonPath of path against these folders; the working folder is read only
  // for a relative path and the home only for a "~" form.
  std::string Canon(std::string_view path);

 private:
  CallDirs* call_;
  std::optional<std::string> moved_;
};

// The mappers over lazily canonical folders (the public forms in toolmap.h
// wrap canonical folders in these).
Result<Mapped> FsRecord(std::string_view capability, std::string_view path, Dirs& dirs, std::string_view tool,
                        const std::vector<std::string>& flags);
Result<std::vector<Mapped>> MapBash(std::string_view command, Dirs dirs, int depth,
                                    const std::vector<std::string>& flags);
std::optional<std::vector<Mapped>> MapMCP(std::string_view name, json::Value input, Dirs& dirs);

}  // namespace tovra::axrmap
