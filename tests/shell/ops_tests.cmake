# The page operations: their table against the fake service, the forwarders, and one page
# calling them in the real desktop.
orvy_test(shell_ops_test LABELS shell
  SOURCES ops_table_test.cpp ops_forward_test.cpp ops_gateway_test.cpp
  DEPS orvy_shell orvy_platform orvy_fake_service)

add_library(shell_ops_page STATIC)
orvy_embed_files(shell_ops_page OpsPage ${CMAKE_CURRENT_SOURCE_DIR}/ops_page)
target_link_libraries(shell_ops_page PUBLIC orvy_platform)
orvy_test(shell_ops_gui_test LABELS gui TIMEOUT 300
  SOURCES ops_gui_test.cpp
  DEPS orvy_shell shell_ops_page orvy_fake_service)

# Prints the table of page operations, one row per operation, for a reader to compare with
# the page contract.
add_executable(orvy_dump_ops dump_ops.cpp)
target_link_libraries(orvy_dump_ops PRIVATE orvy_shell)
