# Where `cmake --install` put libsarvik; it rewrites this line. Empty for a source checkout or a
# pip install, which find the library through SARVIK_LIBRARY or the system loader.
LIBRARY_DIR = ""
