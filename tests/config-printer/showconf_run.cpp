/*
 * Calls showconf_main in this process while descriptors 1 and 2 point at two temporary files, then
 * reads the files back as strings. The switch lasts as long as a redirect object lives, and its
 * destructor flushes the streams, so the files must be read after that scope has ended.
 */
#include "showconf_run.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "showconf.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CONFIG_PRINTER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CONFIG_PRINTER_SANITIZED 1
#endif
#ifdef CONFIG_PRINTER_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    perror(what);
    abort();
  }
}

std::string contents(FILE *file) {
  std::string text;
  // Writing through the duplicated descriptor moved the shared file offset to the end, so reading
  // has to start with a seek.
  check(fseek(file, 0, SEEK_SET) == 0, "fseek");
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  check(!ferror(file), "fread");
  return text;
}

// Points standard output and error at the temporary files for one call.
class redirect {
 public:
  redirect(FILE *out, FILE *err) {
    // Text still buffered from before the call would otherwise be flushed into the temporary
    // files.
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    check(saved_out_ >= 0 && saved_err_ >= 0, "dup");
#ifdef CONFIG_PRINTER_SANITIZED
    // A sanitizer report must reach the real standard error, not the file.
    static const int report_fd = dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
#endif
    check(dup2(fileno(out), STDOUT_FILENO) >= 0 && dup2(fileno(err), STDERR_FILENO) >= 0, "dup2");
  }
  redirect(const redirect &) = delete;
  redirect &operator=(const redirect &) = delete;
  ~redirect() {
    // Flushing must come before the descriptors are restored, or the captured text would end up on
    // the real streams.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
  }

 private:
  int saved_out_;
  int saved_err_;
};

}  // namespace

showconf_run run_showconf(const std::vector<const char *> &args) {
  std::vector<std::string> storage(args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers stay valid because storage is not changed again. The closing null is not
  // counted in argc.
  for (std::string &arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  FILE *out = tmpfile();
  FILE *err = tmpfile();
  check(out && err, "tmpfile");
  showconf_run run{};
  {
    redirect to_files(out, err);
    run.result = showconf_main(static_cast<int>(storage.size()), argv.data());
  }
  run.out = contents(out);
  run.err = contents(err);
  fclose(out);
  fclose(err);
  return run;
}
