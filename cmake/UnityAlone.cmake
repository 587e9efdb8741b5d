# Sources that compile alone in a unity build (see orvy_unity_alone in Orvy.cmake):
# each defines a file-local name that a neighbour in its unit defines too (or, for a class
# defined in the file, a member of a file-local type, which a unit would see as in a header).
set(ORVY_UNITY_ALONE
  src/shell/ops/out_message.cpp
  src/shell/ops/rest_row.cpp
)
