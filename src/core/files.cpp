// Files: filled in next.
