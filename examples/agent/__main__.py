"""`python -m agent`: run the demo agent."""

from .main import main

raise SystemExit(main())
