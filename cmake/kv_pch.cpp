// The compile that makes the shared precompiled header; it holds no code.
