#include "recovery/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "recovery/kinds.h"
#include "recovery/plain_records.h"
#include "system/platform.h"
#include "system/root_file.h"

namespace varnok {
namespace {

using nlohmann::json;

constexpr std::string_view header = "varnok-journal 1";

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string bootLine(const std::string& id) {
  JournalEntry boot;
  boot.step = Step::boot;
  boot.name = id;
  return encodeEntry(boot);
}

// The header, and the current boot when the system names it.
std::string opening() {
  std::string text(header);
  text.push_back('\n');
  if (auto id = platform::bootId(); !id.error) text.append(bootLine(id.value)).push_back('\n');
  return text;
}

Error syncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  auto dir = platform::openCloexec(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY);
  if (dir.error) return dir.error;
  return platform::syncToDisk(dir.value.get());
}

}  // namespace

std::string encodeEntry(const JournalEntry& e) {
  if (std::string line; encodePlainRecord(e, line)) return line;
  const Kind& kind = kindOf(e.step);
  json j = {{"step", kind.name}};
  kind.encode(e, j);
  if (e.tries > 0) j["tries"] = e.tries;
  return j.dump();
}

bool decodeEntry(std::string_view line, JournalEntry& entry) {
  if (decodePlainRecord(line, entry)) return true;
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("step") || !j["step"].is_string()) return false;
  const Kind* kind = kindNamed(j["step"].get<std::string>());
  if (!kind) return false;
  JournalEntry decoded;
  decoded.step = kind->step;
  if (j.contains("tries")) {
    const auto& tries = j["tries"];
    if (!tries.is_number_unsigned() || tries.get<std::uint64_t>() < 1 || tries.get<std::uint64_t>() > 1000) {
      return false;
    }
    decoded.tries = static_cast<int>(tries.get<std::uint64_t>());
  }
  if (!kind->decode(j, decoded)) return false;
  entry = std::move(decoded);
  return true;
}

namespace {

// Reads a journal in pieces of any size, a line at a time, in the order written.
class LineReader {
 public:
  explicit LineReader(JournalRead what, std::size_t expected = 0) : what_(what) {
    content_.entries.reserve(expected);
  }

  // The next bytes of the file. False once the journal is judged corrupt;
  // nothing more is read then.
  bool feed(std::string_view bytes) {
    for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
      bool read;
      if (pending_.empty()) {
        read = line(bytes.substr(0, newline));
      } else {
        pending_.append(bytes.substr(0, newline));
        read = line(pending_);
        pending_.clear();
      }
      if (!read) return false;
      bytes.remove_prefix(newline + 1);
    }
    pending_.append(bytes);
    return true;
  }

  // What was read; a torn last line (its change never ran) is left out.
  JournalContent finish() && { return std::move(content_); }

 private:
  // One whole line, without its newline.
  bool line(std::string_view line) {
    if (first_) {
      first_ = false;
      return line == header || refuse();
    }
    JournalEntry entry;
    if (!decodeEntry(line, entry) || (entry.step == Step::failed && content_.entries.empty() && !sawTool_)) {
      return refuse();
    }
    if (entry.step == Step::boot) {
      // The boot opens a journal, once.
      if (!content_.entries.empty() || !content_.bootId.empty() || sawTool_) return refuse();
      content_.bootId = std::move(entry.name);
    } else if (entry.step == Step::tool && what_ == JournalRead::withoutTools) {
      sawTool_ = true;
    } else {
      content_.entries.push_back(std::move(entry));
    }
    return true;
  }

  bool refuse() {
    content_.corrupt = true;
    return false;
  }

  JournalRead what_;
  JournalContent content_;
  bool first_ = true;
  bool sawTool_ = false;  // a tool record was read and left out
  std::string pending_;   // the start of a line not yet ended
};

}  // namespace

JournalContent parseJournal(std::string_view bytes, JournalRead what) {
  LineReader reader(what);
  reader.feed(bytes);
  return std::move(reader).finish();
}

Result<Journal> Journal::open(const std::string& path) {
  Result<Journal> result;
  auto opened = openRootFile(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600, true);
  if (opened.error) {
    result.error = opened.error;
    return result;
  }
  // Beyond any root file: no second name through which it could be reached,
  // and readable by root alone.
  struct stat st {};
  if (::fstat(opened.value.get(), &st) != 0 || st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
    result.error = fixedError("JOURNAL");
    return result;
  }
  result.value.path_ = path;
  result.value.opened(std::move(opened.value), st.st_size);
  return result;
}

void Journal::opened(Fd fd, off_t size) {
  fd_ = std::move(fd);
  size_ = size;
  broken_ = false;
}

namespace {

// At most how many records a read keeps, counted from the file's bytes in
// pieces of any size: its lines, less those that end as a tool's record does
// when the tools are left out.
class RecordCount {
 public:
  explicit RecordCount(JournalRead what) : what_(what) {}

  void feed(std::string_view bytes) {
    lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (what_ == JournalRead::everything) return;
    // The end of the piece before, so that a record's end cut in two is found.
    window_.append(bytes);
    for (auto at = window_.find(toolEnd); at != std::string::npos; at = window_.find(toolEnd, at + 1)) ++tools_;
    window_.erase(0, window_.size() - std::min(window_.size(), toolEnd.size() - 1));
  }

  std::size_t atMost() const { return lines_ - std::min(lines_, tools_); }

 private:
  static constexpr std::string_view toolEnd = ",\"step\":\"tool\"}\n";
  JournalRead what_;
  std::size_t lines_ = 0;
  std::size_t tools_ = 0;
  std::string window_;
};

}  // namespace

// A chunk at a time, so that a long journal is never held whole. The records
// are counted first and their list made once at its size: grown as it is
// read, a list of 2000 routes would for a moment be held one and a half times.
Result<JournalContent> Journal::read(JournalRead what) {
  Result<JournalContent> result;
  char chunk[16384];
  auto eachChunk = [&](auto&& take) -> Error {
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_.get(), chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemError("read", errno);
      if (n == 0) return {};
      at += n;
      if (!take(std::string_view(chunk, static_cast<std::size_t>(n)))) return {};
    }
  };
  RecordCount count(what);
  if ((result.error = eachChunk([&](std::string_view bytes) {
         count.feed(bytes);
         return true;
       }))) {
    return result;
  }
  LineReader reader(what, count.atMost());
  if ((result.error = eachChunk([&](std::string_view bytes) { return reader.feed(bytes); }))) return result;
  result.value = std::move(reader).finish();
  return result;
}

bool Journal::empty() const { return size_ == 0; }

Error Journal::append(const JournalEntry& entry, bool durable) {
  if (broken_) return fixedError("JOURNAL");
  std::string line;
  if (empty()) line = opening();
  line += encodeEntry(entry);
  line.push_back('\n');
  Error error = writeAll(fd_.get(), line);
  if (!error && durable) error = sync();
  if (error) {
    // Part of it may have been written: cut off again, so that a partial
    // line can only ever be the last.
    if (rollBack(size_)) broken_ = true;
    return error;
  }
  size_ += static_cast<off_t>(line.size());
  return {};
}

Error Journal::rollBack(Mark to) {
  if (::ftruncate(fd_.get(), to) != 0) return systemError("ftruncate", errno);
  size_ = to;
  return {};
}

Error Journal::disown(const RouteName& route) {
  disowned_.push_back(route);
  JournalEntry entry;
  entry.step = Step::notOurs;
  entry.route = route;
  return append(entry);
}

Error Journal::sync() {
  if (auto error = platform::syncToDisk(fd_.get())) return error;
  synced_ = true;
  if (onSync) onSync();
  return {};
}

Error Journal::clear() {
  if (::ftruncate(fd_.get(), 0) != 0) return systemError("ftruncate", errno);
  size_ = 0;
  broken_ = false;
  // Once anything reached the disk, its removal does too, or a power loss
  // would bring back changes that have already been undone.
  if (synced_) {
    if (auto error = platform::syncToDisk(fd_.get())) return error;
    synced_ = false;
  }
  return {};
}

Error Journal::rewrite(const std::string& bootId, const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return clear();
  std::string text(header);
  text.push_back('\n');
  if (!bootId.empty()) text.append(bootLine(bootId)).push_back('\n');
  for (const auto& entry : entries) text.append(encodeEntry(entry)).push_back('\n');

  const std::string fresh = path_ + ".new";
  ::unlink(fresh.c_str());
  auto file = platform::openCloexec(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (file.error) return file.error;
  if (auto error = writeAll(file.value.get(), text)) return error;
  if (auto error = platform::syncToDisk(file.value.get())) return error;
  if (std::rename(fresh.c_str(), path_.c_str()) != 0) return systemError("rename", errno);
  if (auto error = syncDirectoryOf(path_)) return error;
  auto reopened = open(path_);
  if (reopened.error) return reopened.error;
  opened(std::move(reopened.value.fd_), reopened.value.size_);
  synced_ = true;
  return {};
}

Error Journal::moveAside() {
  const std::string aside = path_ + ".corrupt";
  if (std::rename(path_.c_str(), aside.c_str()) != 0) return systemError("rename", errno);
  auto fresh = open(path_);
  if (fresh.error) return fresh.error;
  opened(std::move(fresh.value.fd_), fresh.value.size_);
  synced_ = false;
  return {};
}

Admission Journal::admitAs(Step step) {
  return [this, step](pid_t pid) -> Error {
    auto process = identify(pid);
    if (process.error) return process.error;
    JournalEntry entry;
    entry.step = step;
    entry.process = process.value;
    return append(entry);
  };
}

Admission Journal::admitTool() { return admitAs(Step::tool); }

Admission Journal::admitEngine() { return admitAs(Step::engine); }

}  // namespace varnok
