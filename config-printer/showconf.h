/*
 * "showconf" subcommand of the control tool: prints a running device's
 * configuration as INI text. Usable from C and C++.
 */
#ifndef CONFIG_PRINTER_SHOWCONF_H
#define CONFIG_PRINTER_SHOWCONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* argv[0] is the subcommand name, argv[1] the interface. 0 on success,
 * 1 on a usage error or an unreadable interface. Frees the device tree. */
int showconf_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif

#endif
