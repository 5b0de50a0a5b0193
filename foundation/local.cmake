# The DMA copy variants: DPDK's header-only rte_memcpy (libdpdk-dev),
# compiled once per instruction set. The flags name exactly what each of
# DPDK's paths needs (its 512-bit path is taken only with RTE_MEMCPY_AVX512,
# its 256-bit path needs AVX2, its 128-bit path SSSE3's palignr); the CPU
# probe in dma_copy.cpp runs a variant only where they are present.
find_path(QLX_DPDK_ARCH_INCLUDE rte_memcpy.h PATH_SUFFIXES x86_64-linux-gnu/dpdk dpdk REQUIRED)
find_path(QLX_DPDK_INCLUDE rte_common.h PATH_SUFFIXES dpdk REQUIRED)
set(_dc ${CMAKE_CURRENT_LIST_DIR}/dma_copy)
set_source_files_properties(${_dc}/dma_copy_avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx512f;-mavx2;-mavx" COMPILE_DEFINITIONS RTE_MEMCPY_AVX512)
set_source_files_properties(${_dc}/dma_copy_avx.cpp PROPERTIES COMPILE_OPTIONS "-mavx;-mavx2")
set_source_files_properties(${_dc}/dma_copy_sse.cpp PROPERTIES COMPILE_OPTIONS "-mssse3")
target_include_directories(qlx_obj_foundation_dma_copy SYSTEM PRIVATE
  ${QLX_DPDK_ARCH_INCLUDE} ${QLX_DPDK_INCLUDE})
