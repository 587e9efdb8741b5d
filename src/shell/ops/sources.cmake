# The page operations' registry and its rows: included by the shell's CMakeLists.txt.
set(orvy_shell_ops_sources
  ops/account_ops.cpp ops/app_ops.cpp ops/args.cpp ops/binder.cpp ops/community_ops.cpp ops/file_ops.cpp
  ops/gif_client.cpp ops/links.cpp ops/message_ops.cpp ops/out_message.cpp ops/profile_ops.cpp ops/registry.cpp
  ops/rest_row.cpp ops/save_file.cpp ops/session_ops.cpp ops/social_ops.cpp ops/two_factor_ops.cpp
  ops/voice_ops.cpp ops/call_key_ops.cpp ops/analytics_ops.cpp)
