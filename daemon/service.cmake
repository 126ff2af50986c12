# service area
