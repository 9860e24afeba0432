// Where a canonical path lives (its resource root) and how sensitive it is on
// the action record's six-step ladder, with the shapes of well-known
// credential and system locations. The root gives a base class; the table
// of locations gives a floor that can only raise it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::axrmap {

// "project-tree", "tmp", "system-config", "home-dotdir" or "other". Empty cwd,
// home and tmp never match.
std::string ClassifyRoot(std::string_view path, std::string_view cwd, std::string_view home, std::string_view tmp);
// The base class of a root ("s1-project" for an unknown root).
std::string_view RootSensitivity(std::string_view root);

struct Floor {
  std::string sensitivity;  // empty: no floor
  std::vector<std::string> shapes;
};
Floor SensitivityFloor(std::string_view path, std::string_view home);

// b when b is non-empty and ranks above a, else a (an unknown class ranks 0).
std::string RaiseSens(std::string_view a, std::string_view b);
int SensRank(std::string_view cls);

std::string SensitivityOfCanonical(std::string_view path, std::string_view cwd, std::string_view home,
                                   std::string_view tmp);

struct ClassifiedPath {
  std::string sensitivity;
  std::string canonical;
};
ClassifiedPath ClassifyPathSensitivityCanon(std::string_view path, std::string_view cwd, std::string_view home,
                                            std::string_view tmp);
std::string ClassifyPathSensitivity(std::string_view path, std::string_view cwd, std::string_view home,
                                    std::string_view tmp);
ClassifiedPath ClassifyKernelPathSensitivityCanon(std::string_view path, std::string_view cwd, std::string_view home,
                                                  std::string_view tmp);

}  // namespace tovra::axrmap
