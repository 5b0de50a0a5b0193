/* fixed_addr.h - the fixed virtual addresses of shared mappings.
 *
 * Shared objects are mapped at the same address in every process, so that
 * pointers stored inside them are valid everywhere. All such addresses come
 * from this header, and every process of one build agrees on them.
 *
 * Production builds use the addresses the system has always used. Sanitizer
 * builds move them into the sanitizer's application memory:
 *  - ASan reserves 0x02008fff7000-0x10007fff7fff for its shadow, so the low
 *    areas (burst area, PSP areas below 2^44) move above 0x10007fff8000;
 *  - TSan admits application mappings only in its low range below
 *    0x008000000000, so the whole set moves there.
 * Always map with MAP_FIXED_NOREPLACE: an address already in use is a clear
 * failure, never a silent replacement. */
#ifndef QLX_PLATFORM_FIXED_ADDR_H
#define QLX_PLATFORM_FIXED_ADDR_H

#include <stdint.h>

#if defined(QLX_SANITIZER_TSAN)
/* TSan: low application range, each area 4 GiB apart below 0x8000000000. */
#define QLX_VA_SDF_RING         0x001000000000ULL
#define QLX_VA_SDF_POOL         0x001100000000ULL
#define QLX_VA_SDF_STATS        0x001200000000ULL
#define QLX_VA_CMD_DMA          0x001300000000ULL
#define QLX_VA_USER_DMA         0x001400000000ULL
#define QLX_VA_NOIOMMU_CFG      0x001800000000ULL
#define QLX_VA_AZN_STATS        0x001900000000ULL
#define QLX_VA_BURST            0x002000000000ULL
#define QLX_VA_AUX0             0x003000000000ULL
#define QLX_VA_AUX1             0x003400000000ULL
#define QLX_VA_NOIOMMU_BAR      0x0025FFE00000ULL
#define QLX_VA_PSP_CONFIG       0x004000000000ULL
#define QLX_VA_PSP_HEAP         0x004100000000ULL
#define QLX_VA_PSP_GHEAP        0x004200000000ULL
#define QLX_VA_PSP_CONFIG_OLD   0x004300000000ULL
#define QLX_VA_PSP_RESERVED     0x004400000000ULL
#elif defined(QLX_SANITIZER_ASAN)
/* ASan: the high areas stay; the low ones move into high memory. */
#define QLX_VA_SDF_RING         0x200000000000ULL
#define QLX_VA_SDF_POOL         0x200100000000ULL
#define QLX_VA_SDF_STATS        0x200200000000ULL
#define QLX_VA_CMD_DMA          0x200300000000ULL
#define QLX_VA_USER_DMA         0x200400000000ULL
#define QLX_VA_NOIOMMU_CFG      0x200800000000ULL
#define QLX_VA_AZN_STATS        0x200900000000ULL
#define QLX_VA_BURST            0x300000000000ULL
#define QLX_VA_AUX0             0x310000000000ULL
#define QLX_VA_AUX1             0x311000000000ULL
#define QLX_VA_NOIOMMU_BAR      0x2005FFE00000ULL
#define QLX_VA_PSP_CONFIG       0x200A00000000ULL
#define QLX_VA_PSP_HEAP         0x200B00000000ULL
#define QLX_VA_PSP_GHEAP        0x200C00000000ULL
#define QLX_VA_PSP_CONFIG_OLD   0x312000000000ULL
#define QLX_VA_PSP_RESERVED     0x313000000000ULL
#else
#define QLX_VA_SDF_RING         0x200000000000ULL /* SDF shared request ring */
#define QLX_VA_SDF_POOL         0x200100000000ULL /* SDF shared request pool */
#define QLX_VA_SDF_STATS        0x200200000000ULL /* SDF statistics area */
#define QLX_VA_CMD_DMA          0x200300000000ULL /* command rings and shared DMA */
#define QLX_VA_USER_DMA         0x200400000000ULL /* per-device user DMA regions */
#define QLX_VA_NOIOMMU_CFG      0x200800000000ULL /* no-IOMMU configuration */
#define QLX_VA_AZN_STATS        0x200900000000ULL /* algorithm-interface statistics */
#define QLX_VA_BURST            0x060000000000ULL /* burst DMA area */
#define QLX_VA_AUX0             0x070100000000ULL /* reserved for later shared areas */
#define QLX_VA_AUX1             0x070200000000ULL
#define QLX_VA_NOIOMMU_BAR      0x2005FFE00000ULL /* no-IOMMU device regions: 1 MiB per region, 4 per device */
#define QLX_VA_PSP_CONFIG       0x200A00000000ULL /* PSP shared state record */
#define QLX_VA_PSP_HEAP         0x200B00000000ULL /* PSP normal DMA heap, page 0 */
#define QLX_VA_PSP_GHEAP        0x200C00000000ULL /* PSP permanent DMA heap, page 0 */
#define QLX_VA_PSP_CONFIG_OLD   0x060500000000ULL /* the record under the legacy mapping */
#define QLX_VA_PSP_RESERVED     0x060600000000ULL /* reserved-memory window of the normal heap */
#endif

/* Under the legacy PSP mapping the heaps' pages start at the two
 * auxiliary areas. */
#define QLX_VA_PSP_HEAP_OLD     QLX_VA_AUX0
#define QLX_VA_PSP_GHEAP_OLD    QLX_VA_AUX1

/* Slot of region |i| of device index |d| in no-IOMMU mode. */
#define QLX_NOIOMMU_BAR_SLOT 0x100000ULL
#define QLX_VA_NOIOMMU_BAR_AT(d, i) (QLX_VA_NOIOMMU_BAR + (4ULL * (uint64_t)(d) + (uint64_t)(i)) * QLX_NOIOMMU_BAR_SLOT)

#endif
