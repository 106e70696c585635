// The exported functions live in the library units; this unit only anchors the shared library.
