/* sdf_start.h - the co-processor start-up that device open runs (unless
 * the balance policy is processor instructions only).
 *
 * sdf_coprocessor_start: 0, or the negative result of the co-processor
 * start-up with the default DMA size. Thread-safe; repeated calls after a
 * success return 0 at once. */
#ifndef QLX_SDF_SDF_START_H
#define QLX_SDF_SDF_START_H

int sdf_coprocessor_start(void);

#endif
