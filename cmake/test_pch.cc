// Compiles the unit tests' precompiled header (cmake/TestPch.cmake).
