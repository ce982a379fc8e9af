// Anchor of the zelt_base library; the shared core is mostly in headers until more lands.
