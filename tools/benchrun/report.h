/* report.h - benchrun's announcements, per-measurement lines and result
 * table. Announcements and print_result lines are info-level log lines
 * (standard error); the table goes to the stream main passes (standard
 * output: the report alone, or in a forked worker the machine-readable
 * lines its parent reads). */
#ifndef QLX_TOOLS_BENCHRUN_REPORT_H
#define QLX_TOOLS_BENCHRUN_REPORT_H

#include <stdio.h>

void print_message_no_alarm(const char *s, int length, int secs);
void pkey_print_message_no_alarm(const char *str, const char *str2, int tm);
/* print_result: stores results[alg][run_no] = lengths[run_no] * (count /
 * time_used); a negative count logs "EVP error!" and ends the process
 * with status 1. */
void print_result(int alg, int run_no, int count, const char *const *labels, double time_used);
/* print_report: the result table of the selected tests to |out|. */
void print_report(FILE *out);

#endif
