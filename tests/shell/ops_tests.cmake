# The page operations: their table against the fake service, the forwarders, and one page
# calling them in the real desktop; in the fuzz build, the readers of the page's arguments.
orvy_fuzz(shell_ops_args_fuzz LABELS shell
  SOURCES ops_args_fuzz.cpp ${src}/shell/ops/args.cpp ${src}/shell/ops/out_message.cpp
          ${src}/common/text.cpp ${src}/common/error.cpp)
if(ORVY_FUZZ)
  return()
endif()

orvy_test(shell_ops_test LABELS shell
  SOURCES ops_table_test.cpp ops_parts_test.cpp ops_local_test.cpp ops_gif_test.cpp ops_forward_test.cpp ops_gateway_test.cpp ops_app_test.cpp ops_two_factor_test.cpp demo_community_test.cpp
          ops_voice_test.cpp
  DEPS orvy_shell orvy_platform_fake orvy_fake_service)

add_library(shell_ops_page STATIC)
orvy_embed_files(shell_ops_page OpsPage ${CMAKE_CURRENT_SOURCE_DIR}/ops_page)
target_link_libraries(shell_ops_page PUBLIC orvy_platform)
orvy_test(shell_ops_gui_test LABELS gui TIMEOUT 300
  SOURCES ops_gui_test.cpp
  DEPS orvy_shell shell_ops_page orvy_fake_service)

# Google's sign-in through GIO's default https handler: a stand-in browser.
add_library(shell_signin_page STATIC)
orvy_embed_files(shell_signin_page SigninPage ${CMAKE_CURRENT_SOURCE_DIR}/signin_page)
target_link_libraries(shell_signin_page PUBLIC orvy_platform)
orvy_test(shell_signin_gui_test LABELS gui TIMEOUT 300
  SOURCES signin_gui_test.cpp
  DEPS orvy_shell shell_signin_page orvy_fake_service)
target_compile_definitions(shell_signin_gui_test PRIVATE
  ORVY_FAKE_BROWSER="${CMAKE_CURRENT_SOURCE_DIR}/fake_browser.py")

# The log shown by a stand-in file manager on a private session bus.
add_executable(reveal_log_driver reveal_log_driver.cpp)
target_link_libraries(reveal_log_driver PRIVATE orvy_shell)
orvy_script_test(shell_reveal_log LABELS desktop
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/reveal_log_test.sh $<TARGET_FILE:reveal_log_driver>)
