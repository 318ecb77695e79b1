// Nothing to run: the page was not built.
