#include "system/trust.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "build_config.h"

namespace varnok {

namespace {

// The absolute path without empty and "." elements ("/" for none); empty for
// a relative or empty path and for one with "..", whose meaning depends on the
// links the walk is meant to refuse.
std::string cleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool entryPasses(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  if ((st.st_mode & 022) != 0) return false;
  return st.st_uid == 0;
}

}  // namespace

bool trustedUnder(std::string_view path, std::string_view root) {
  std::string top = cleanAbsolute(root.empty() ? std::string_view("/") : root);
  std::string current = cleanAbsolute(path);
  if (top.empty() || current.empty()) return false;
  if (top != "/" && current != top && current.compare(0, top.size() + 1, top + "/") != 0) return false;

  // Each step drops one element, so the walk ends at `top`.
  while (current != top) {
    if (!entryPasses(current)) return false;
    std::size_t slash = current.rfind('/');
    current.resize(slash == 0 ? 1 : slash);
  }
  return true;
}

bool trusted(std::string_view path) { return trustedUnder(path, cfg::systemRoot); }

}  // namespace varnok
