// pfctl run as the helper runs it, its standard output and error read apart,
// and the anchor the helper loads.
#pragma once

#include "fixture.h"
#include "simmac/pf_eval.h"
#include "simmac/pf_state.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

struct Pfctl {
  // Stays -1 when the pipes can't be made, a value that no finished child yields.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs /sbin/pfctl with `input` on its standard input; as user `uid` when not
// negative (the test must be root for that).
inline Pfctl pfctl(const std::vector<std::string>& args, const std::string& input = "", int uid = -1) {
  std::string path = simmac::toolPath("pfctl");
  std::vector<std::string> words = args;
  words.insert(words.begin(), path);
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change or go away before the
  // exec.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  Pfctl r;
  // Close-on-exec keeps the original pipe ends out of pfctl, while the dup2 copies on 0, 1 and 2
  // lack the flag and survive. Without it the child would hold the write end of its own standard
  // input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. Exit status 126 marks a failed switch of user, and 127 a failed exec.
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                     ::setuid(static_cast<uid_t>(uid)) != 0))
      ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  size_t written = 0;
  int toChild = in[1];
  // With nothing to send, closing at once lets a pfctl that reads standard input see its end.
  if (input.empty()) {
    ::close(toChild);
    toChild = -1;
  }
  // Counts the output pipes not yet at their end. Input still unsent does not keep the loop going.
  int open = 2;
  while (open > 0) {
    // Both outputs are read in one loop, so a child that fills one pipe is not stuck while the
    // other is being waited on. poll skips a negative descriptor, which is how a finished pipe
    // drops out.
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
    // Ten seconds without an event on the watched pipes ends the exchange, keeping what was read
    // so far.
    if (::poll(p, toChild >= 0 ? 3 : 2, 10000) <= 0) break;
    for (int n = 0; n < 2; ++n) {
      // A hangup counts as readable: the last bytes may still be waiting, and after them read
      // returns 0, which closes the pipe below.
      if (p[n].fd < 0 || !(p[n].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t got = ::read(p[n].fd, buf, sizeof buf);
      if (got > 0) {
        (n == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        ::close(p[n].fd);
        (n == 0 ? out[0] : err[0]) = -1;
        --open;
      }
    }
    if (toChild >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(toChild, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Closing after the last byte is what tells the child that its input is complete.
      if (put <= 0 || written == input.size()) {
        ::close(toChild);
        toChild = -1;
      }
    }
  }
  // Whatever is not -1 by now was left open by an early end of the loop.
  for (int fd : {out[0], err[0], toChild})
    if (fd >= 0) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as a shell does it: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline const std::string altq = "No ALTQ support in kernel\nALTQ related functions disabled\n";

// Standard error without the ALTQ notice that comes first in most runs.
inline std::string said(const Pfctl& r) { return r.err.rfind(altq, 0) == 0 ? r.err.substr(altq.size()) : r.err; }

// The number of `Token : N`, or 0.
inline uint64_t tokenOf(const Pfctl& r) {
  // The 8 added below is the length of the searched text, and strtoull stops at the first
  // character that isn't a digit, so "Token : 42" followed by a newline gives 42.
  auto at = r.err.find("Token : ");
  if (at == std::string::npos) return 0;
  return std::strtoull(r.err.c_str() + at + 8, nullptr, 10);
}

inline simmac::PfState pfState() {
  // The lock needs a name so that it lives until the state is loaded; an unnamed one would end
  // with this statement.
  simmac::HostLock lock = simmac::lockHost();
  return simmac::loadPf();
}

// The last line gets its newline too, and an empty list gives an empty string.
inline std::string slurpLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The anchor the helper loads under com.apple/100.varnok.
inline const std::string varnokAnchor = R"(table <varnok_direct> persist { 10.0.0.0/8, 198.51.100.0/24 }
pass quick on lo0 all no state label "varnok-loopback"
pass out quick inet proto udp from any port 68 to any port 67 no state label "varnok-dhcp"
pass in quick inet proto udp from any port 67 to any port 68 no state label "varnok-dhcp"
pass out quick inet6 proto udp from any port 546 to any port 547 no state label "varnok-dhcp"
pass in quick inet6 proto udp from any port 547 to any port 546 no state label "varnok-dhcp"
pass quick inet6 proto icmp6 all icmp6-type { 133, 134, 135, 136 } no state label "varnok-nd"
pass out quick inet proto udp from any to 203.0.113.7 port 51820 user root keep state label "varnok-endpoint"
pass out quick on utun0 proto { tcp, udp } from any to { 10.8.0.1, fd00::1 } port { 53, 853 } keep state label "varnok-dns"
block drop out quick proto { tcp, udp } from any to any port { 53, 853 } label "varnok-dns-block"
pass quick on utun0 all keep state label "varnok-tunnel"
pass out quick inet from any to <varnok_direct> keep state label "varnok-direct"
pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } keep state label "varnok-lan"
pass in quick inet from { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } to any keep state label "varnok-lan"
pass out quick inet6 from any to { fc00::/7, fe80::/10, ff00::/8 } keep state label "varnok-lan"
pass in quick inet6 from { fc00::/7, fe80::/10, ff00::/8 } to any keep state label "varnok-lan"
block drop quick inet all label "varnok-block"
block drop quick inet6 all label "varnok-block"
)";

inline const std::string ourAnchor = "com.apple/100.varnok";

}  // namespace simtest
