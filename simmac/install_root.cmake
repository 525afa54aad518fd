# Lays out the simulated Mac: the tools where macOS keeps them, the engine and
# its control tool in the install directory, and the runtime parent. The helper
# refuses an install directory, or a parent of it, that is writable by group or
# others, so every mode is set explicitly whatever the umask.

set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(install_dir "${ROOT}/Library/Application Support/VarnokVPN")

foreach(dir "${ROOT}" "${ROOT}/sbin" "${ROOT}/usr" "${ROOT}/usr/bin" "${ROOT}/usr/sbin"
            "${ROOT}/Library" "${ROOT}/Library/Application Support" "${install_dir}"
            "${ROOT}/private" "${ROOT}/private/var" "${ROOT}/private/var/run")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS ${dir_mode})
endforeach()

function(place source target)
  file(COPY_FILE "${source}" "${target}.new")
  file(CHMOD "${target}.new" PERMISSIONS ${dir_mode})
  file(RENAME "${target}.new" "${target}")
endfunction()

place("${ROUTE}" "${ROOT}/sbin/route")
place("${IFCONFIG}" "${ROOT}/sbin/ifconfig")
place("${NETWORKSETUP}" "${ROOT}/usr/sbin/networksetup")
place("${CURL}" "${ROOT}/usr/bin/curl")
place("${AWG}" "${install_dir}/awg")
place("${ENGINE}" "${install_dir}/amneziawg-go")
place("${PFCTL}" "${ROOT}/sbin/pfctl")

# pf's stock configuration, and its device, which only root may open.
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(dir "${ROOT}/etc" "${ROOT}/etc/pf.anchors" "${ROOT}/dev")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS ${dir_mode})
endforeach()
foreach(name pf.conf pf.anchors/com.apple)
  file(COPY_FILE "${MAC_FILES}/${name}" "${ROOT}/etc/${name}.new")
  file(CHMOD "${ROOT}/etc/${name}.new" PERMISSIONS ${file_mode})
  file(RENAME "${ROOT}/etc/${name}.new" "${ROOT}/etc/${name}")
endforeach()
file(TOUCH "${ROOT}/dev/pf")
file(CHMOD "${ROOT}/dev/pf" PERMISSIONS OWNER_READ OWNER_WRITE)

# The boot's identity, as Linux keeps it: the helper reads it to tell boots
# apart. A build is no boot, so an existing one stays; reset and reboot write
# a new one.
set(random_dir "${ROOT}/proc/sys/kernel/random")
foreach(dir "${ROOT}/proc" "${ROOT}/proc/sys" "${ROOT}/proc/sys/kernel" "${random_dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS ${dir_mode})
endforeach()
if(NOT EXISTS "${random_dir}/boot_id")
  string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef hex)
  string(RANDOM LENGTH 1 ALPHABET 89ab variant)
  string(SUBSTRING "${hex}" 0 8 a)
  string(SUBSTRING "${hex}" 8 4 b)
  string(SUBSTRING "${hex}" 13 3 c)
  string(SUBSTRING "${hex}" 17 3 d)
  string(SUBSTRING "${hex}" 20 12 e)
  file(WRITE "${random_dir}/boot_id.new" "${a}-${b}-4${c}-${variant}${d}-${e}\n")
  file(CHMOD "${random_dir}/boot_id.new" PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
  file(RENAME "${random_dir}/boot_id.new" "${random_dir}/boot_id")
endif()
