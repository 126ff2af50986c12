# http area
