// placeholder for a subsystem with no sources yet
