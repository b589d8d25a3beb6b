# Copies one of etcd's .proto files without what only the Go generator and the JSON gateway use:
# the gogoproto and google.api imports, file options and per-method http annotations.
file(READ ${IN} text)
string(REGEX REPLACE "import \"(gogoproto|google/api)/[^\"]*\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
# An annotation block holds only "}" closings of nested bindings before its own "};".
string(REGEX REPLACE "option \\(google\\.api\\.http\\) = {([^;]|\n)*};" "" text "${text}")
string(REGEX REPLACE "\\[\\(gogoproto\\.[a-z_]+\\) = [a-z]+\\]" "" text "${text}")
file(WRITE ${OUT} "${text}")
