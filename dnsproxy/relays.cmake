# relays area
