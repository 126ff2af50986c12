# provider area
