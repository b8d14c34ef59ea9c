# Structured patch transactions: the patch text, the workspace inside a shared
# folder, the engine, and the journal with its recovery.
target_sources(rizodiv_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/patch_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_engine.cpp
)

target_sources(files_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/patch_format_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_workspace_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_journal_test.cpp
)

# Node names of patch paths compare under Unicode case folding.
pkg_check_modules(PATCH_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(rizodiv_app PRIVATE PkgConfig::PATCH_ICU)
