// The library that owns the precompiled standard headers the libraries reuse.
