# The rounding kernel fixes a single-precision multiply followed by a
# separate add: no contraction into a fused multiply-add.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/ctru_round.cpp APPEND PROPERTY COMPILE_OPTIONS -ffp-contract=off)
