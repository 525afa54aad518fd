/*
 * Replays the journal under the session lock and reduces the outcome to an exit status.
 */
#include "recovery/boot.h"

#include <fcntl.h>
#include <sys/file.h>

#include "build_config.h"
#include "recovery/journal.h"
#include "recovery/recover.h"
#include "system/root_file.h"

namespace varnok {

int recoverAtBoot() {
  auto lock = openRootFile(cfg::sessionLock, O_RDWR | O_CREAT, 0600, false);
  // LOCK_NB makes a held lock return 1 at once. Declared before the journal, `lock` is destroyed
  // after it.
  if (lock.error || keepPrivate(lock.value.get()) || ::flock(lock.value.get(), LOCK_EX | LOCK_NB) != 0) return 1;
  auto journal = Journal::open(cfg::sessionJournal);
  if (journal.error) return 1;
  RecoverOptions options;
  options.start = true;
  const Recovery recovery = recover(journal.value, options);
  return recovery == Recovery::nothing || recovery == Recovery::undone ? 0 : 1;
}

}  // namespace varnok
