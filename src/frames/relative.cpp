/*
 * Rewrites file names by text alone, without touching the file system. lexical_normalize folds
 * repeated separators, "." and resolvable ".." into one canonical form. relative_to normalises
 * both the path and the directory, splits each into components with components, and drops their
 * shared prefix. It then climbs out of the rest of the directory with ".." and descends into the
 * rest of the path. A path that is still relative after normalisation is returned as it is, so
 * only absolute paths are re-expressed.
 */
#include "frames/relative.hpp"

#include <vector>

namespace tarn {
namespace {

// Components after normalisation: an optional leading "/" then names and leading "..".
std::vector<std::string_view> components(std::string_view normalised) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!normalised.empty() && normalised[0] == '/') {
    out.push_back("/");
    i = 1;
  }
  while (i < normalised.size()) {
    std::size_t j = normalised.find('/', i);
    if (j == std::string_view::npos) j = normalised.size();
    // Empty names (from repeated or trailing "/") and "." are skipped, so a lone "." yields no
    // components at all.
    if (j > i && normalised.substr(i, j - i) != ".") out.push_back(normalised.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string lexical_normalize(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) out = "/";
  // Length of the part of `out` that ".." may not remove: the root, or leading ".." names.
  std::size_t i = absolute ? 1 : 0;
  // `<=` lets the part after the final "/" be taken: when i equals the size, find gives npos, the
  // part is empty, i passes the size and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The last component of `out`, if it is a name, goes; above the root ".." vanishes.
      const std::size_t cut = out.rfind('/');
      const std::string_view last =
          cut == std::string::npos ? std::string_view(out) : std::string_view(out).substr(cut + 1);
      // A last component of ".." means `out` holds only leading ".." names, which cannot cancel,
      // so this ".." is appended instead.
      if (!last.empty() && last != "..") {
        if (cut == std::string::npos) out.clear();
        else out.resize(cut == 0 ? 1 : cut);
        continue;
      }
      // Above the root there is nowhere to climb, so "/.." normalises to "/".
      if (absolute && out == "/") continue;
      if (!out.empty() && out.back() != '/') out += '/';
      out += "..";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string relative_to(std::string_view path, std::string_view cwd) {
  std::string normalised = lexical_normalize(path);
  if (normalised.empty() || normalised[0] != '/') return normalised;
  const std::string base = lexical_normalize(cwd);
  const auto target = components(normalised);
  const auto dir = components(base);
  std::size_t common = 0;
  while (common < target.size() && common < dir.size() && target[common] == dir[common]) ++common;
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t k = common; k < dir.size(); ++k) add("..");
  for (std::size_t k = common; k < target.size(); ++k) add(target[k]);
  // A path equal to the directory leaves nothing to add and becomes ".".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace tarn
