// The name tables of the configuration file: the listed keys (whose silent
// loss would change where data goes or what is enforced), the known blocks
// and their keys, and the names messages may show in clear. Built once on
// first use, read-only afterwards; safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::cloud {

struct ConfigNames {
  // The listed keys, dotted for a key inside a block, in table order.
  std::vector<std::string> listed;
  // The listed keys without a dot.
  std::set<std::string, std::less<>> listed_top;
  // Block name -> its listed keys.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> listed_blocks;
  // Blocks whose unknown keys the misplaced-key report names, with their keys.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> known_blocks;
  // Every top-level key the file may hold.
  std::set<std::string, std::less<>> top_level;
  // Every key name of the record and its blocks and every part of a listed
  // key: the names a message may show in clear.
  std::set<std::string, std::less<>> configuration;
  // The keys of the file_telemetry block.
  std::set<std::string, std::less<>> file_telemetry_knobs;
};

const ConfigNames& Names();

bool IsConfigurationName(std::string_view name);

// "a top-level key", "a key of <blocks joined by " and ">", or "".
std::string ListedHome(std::string_view key);

// The name itself when it is a configuration name, else configtext::Show.
std::string ShownName(std::string_view name);

}  // namespace tovra::cloud
