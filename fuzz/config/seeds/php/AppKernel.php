<?php
class AppKernel {
    const VERSION = '1.7.8.11';
}
