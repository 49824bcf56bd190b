"""brelmor: the host that loads the brelmorpro plug-in library."""
