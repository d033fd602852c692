"""quarn: home of the compiled module quarn.vostrimel."""
