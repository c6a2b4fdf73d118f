// Placeholder so a library without modules yet still builds.
