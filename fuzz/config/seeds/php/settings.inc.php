<?php
define('_DB_SERVER_', 'localhost');
define('_DB_PREFIX_', 'ps_');
define('_COOKIE_KEY_', 'Zx\'9\\y');
define('_COOKIE_IV_', 'abcdefgh');
define('_PS_VERSION_', '1.6.1.24');
