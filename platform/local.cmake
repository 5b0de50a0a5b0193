target_compile_definitions(qlx_obj_platform PRIVATE
  QLX_EMU_DEFAULT_PATH="${PROJECT_BINARY_DIR}/libqlxemu.so")
