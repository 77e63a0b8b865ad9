"""Drives two real OBS Studio windows linked through the Korvan Duetcast dock."""
