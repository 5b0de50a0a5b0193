/* runner_internal.h - what the harness's main() needs of the argument
 * tracking (not for the programs). */
#ifndef QLX_TOOLS_TEST_UTIL_RUNNER_INTERNAL_H
#define QLX_TOOLS_TEST_UTIL_RUNNER_INTERNAL_H

/* harness_set_arguments: records main's argument vector (argc - 1
 * arguments after the program name); the vector must outlive the run. */
void harness_set_arguments(int argc, char **argv);

/* harness_check_arguments: one warning line on the diagnostic stream per
 * tracked argument that no reader marked, and one for the untracked rest. */
void harness_check_arguments(void);

#endif
