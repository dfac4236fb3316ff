"""Quick start: what the ormik module offers in this build."""
import ormik

print("ormik loaded from", ormik.__file__)
print("public names:", ", ".join(ormik.__all__) or "(none yet)")
