"""The `run` command of the framework's program: runs a job with the job class of an installed package.

Packages register their job commands in the entry-point group "kavex.cli.commands.run"; `kavex run quarl
JOB [options]` runs JOB with the harness job class of the package registered as "quarl".
"""

from kavex.cli.base import CommandWithSubcommands


class RunCommand(CommandWithSubcommands):
    name = "run"
    help = "run a job in the kavex runtime environment"
    description = "Run a job file with the job class of an installed package."
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = "kavex.cli.commands.run"
